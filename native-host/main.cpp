// plovane-native-host: the program a Chromium-family browser starts for the product's
// extension. Reads framed messages on standard input, answers each with one framed reply on
// standard output, and ends with status 0. Writes nothing else anywhere.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "plovane/host/extension_id.h"
#include "plovane/host/frame.h"
#include "plovane/platform/process_memory.h"
#include "plovane/host/request.h"

namespace {

using namespace plovane::host;

// Answers one whole message; false when the reply cannot be written. Whatever goes wrong on
// the way, running out of memory included, makes it the unavailable reply: the browser gets
// its one answer and the next frame is read as usual.
bool answer(std::string_view payload, std::string_view extensionID) {
  std::string reply;
  try {
    reply = replyPayload(handleOne(payload, extensionID));
  } catch (...) {
    return writeFixedReply(STDOUT_FILENO, FixedReply::unavailable);
  }
  return writeFrame(STDOUT_FILENO, reply) == 0;
}

int serve(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string extensionID = callerExtensionID(arguments);

  for (;;) {
    nativeMessage message = readNativeMessage(STDIN_FILENO);
    if (message.Failure) {
      if (!isEndOfInput(*message.Failure)) (void)writeFixedReply(STDOUT_FILENO, FixedReply::readError);
      return EXIT_SUCCESS;
    }
    if (message.TooLarge) {
      (void)writeFixedReply(STDOUT_FILENO, FixedReply::tooLarge);
      continue;
    }
    const bool written = message.NoMemory ? writeFixedReply(STDOUT_FILENO, FixedReply::unavailable)
                                          : answer(message.Payload, extensionID);
    if (!written) return EXIT_SUCCESS;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A browser that has gone away makes writes fail instead of killing the host, and the
  // processes the host starts are reaped by the system, never left as zombies.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);
  plovane::platform::keepFreedMemoryForReuse(kMemoryKeptBetweenMessages);
  try {
    return serve(argc, argv);
  } catch (...) {
    // No memory even to learn the caller at start: end as after the input, saying nothing.
    return EXIT_SUCCESS;
  }
}
