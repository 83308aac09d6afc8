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

int main(int argc, char** argv) {
  using namespace plovane::host;
  // A browser that has gone away makes writes fail instead of killing the host, and the
  // processes the host starts are reaped by the system, never left as zombies.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);
  plovane::platform::keepFreedMemoryForReuse(kMemoryKeptBetweenMessages);

  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string extensionID = callerExtensionID(arguments);

  for (;;) {
    nativeMessage message = readNativeMessage(STDIN_FILENO);
    if (message.Failure) {
      if (!isEndOfInput(*message.Failure)) (void)writeNativeMessage(STDOUT_FILENO, readErrorReply());
      return EXIT_SUCCESS;
    }
    if (message.TooLarge) {
      (void)writeNativeMessage(STDOUT_FILENO, tooLargeReply());
      continue;
    }
    if (!writeNativeMessage(STDOUT_FILENO, handleOne(message.Payload, extensionID))) return EXIT_SUCCESS;
  }
}
