// The faults that --misbehave puts into an otherwise normal stand-in, one at a time, so that
// each check of plovane-doctor can be shown to find its own fault and no other.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "misbehaviour.h"
#include "plovane/common/file_io.h"

namespace plovane::standin {

namespace json = boost::json;

namespace {

// Far above any process id this system hands out.
constexpr std::int64_t kDeadPid = 999999999;
constexpr const char* kLinkedFileName = "ipc-linked.json";

// Keeps everything up to the last slash: "/data/ipc.json" with "ipc-linked.json" gives
// "/data/ipc-linked.json". A path without a slash gives the bare name.
std::string siblingPath(const std::string& path, const char* name) {
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

}  // namespace

// Returns nullopt for an unknown name and leaves the options untouched. Misbehaviour::none is a
// success: those two names take effect through an ordinary option, so callers must test the
// optional, not the value in it.
std::optional<Misbehaviour> applyMisbehaviour(const std::string& name, Options& options) {
  if (name == "secret-ignored") {
    options.secretCheck = false;
    return Misbehaviour::none;
  }
  if (name == "no-descriptor") {
    options.writeDescriptor = false;
    return Misbehaviour::none;
  }
  static const std::pair<const char*, Misbehaviour> kNames[] = {
      {"host-rejects-descriptor", Misbehaviour::hostRejectsDescriptor},
      {"no-http-port", Misbehaviour::noHttpPort},
      {"descriptor-0644", Misbehaviour::descriptorOpen},
      {"descriptor-link", Misbehaviour::descriptorLink},
      {"dead-pid", Misbehaviour::deadPid},
      {"token-mismatch", Misbehaviour::tokenMismatch},
      {"slow-answers", Misbehaviour::slowAnswers},
      {"token-ignored", Misbehaviour::tokenIgnored},
      {"framed-all-addresses", Misbehaviour::framedAllAddresses},
      {"trickle-stops-framed", Misbehaviour::trickleStopsFramed},
      {"array-body", Misbehaviour::arrayBody},
      {"long-body", Misbehaviour::longBody},
      {"http-all-addresses", Misbehaviour::httpAllAddresses},
      {"http-late-2800ms", Misbehaviour::httpLateShort},
      {"http-late-3200ms", Misbehaviour::httpLateLong},
      {"http-continue-first", Misbehaviour::httpContinueFirst},
      {"http-needs-port-in-host", Misbehaviour::httpNeedsPortInHost},
      {"http-large-header", Misbehaviour::httpLargeHeader},
      {"http-refuses-by-closing", Misbehaviour::httpRefusesByClosing},
      {"framed-answers-http", Misbehaviour::framedAnswersHttp},
      {"framed-answers-tls", Misbehaviour::framedAnswersTls},
      {"framed-silent", Misbehaviour::framedSilent},
  };
  for (const auto& [known, misbehaviour] : kNames) {
    if (name == known) {
      options.misbehaviour = misbehaviour;
      return misbehaviour;
    }
  }
  return std::nullopt;
}

// Widens just the listener that the chosen fault names; the other one stays on loopback.
bool listensEverywhere(const Options& options, bool framed) {
  return options.misbehaviour ==
         (framed ? Misbehaviour::framedAllAddresses : Misbehaviour::httpAllAddresses);
}

// Needs the bound ports and the final token in State, so it can run only after both acceptors are
// open and the token is chosen.
json::object descriptorObject(const State& state, std::int64_t pid) {
  const Misbehaviour misbehaviour = state.options.misbehaviour;
  json::object descriptor{{"version", 1}, {"port", state.port}};
  if (misbehaviour != Misbehaviour::noHttpPort) descriptor["httpPort"] = state.httpPort;
  if (misbehaviour == Misbehaviour::hostRejectsDescriptor) {
    // The fault is the type alone: process 1234 is written as the string "1234" instead of a
    // number.
    descriptor["pid"] = std::to_string(pid);
  } else {
    descriptor["pid"] = misbehaviour == Misbehaviour::deadPid ? kDeadPid : pid;
  }
  // The real token is written even for tokenMismatch; that fault lies in framedAnswer, which
  // refuses it.
  descriptor["token"] = state.token;
  return descriptor;
}

Status placeDescriptor(const Options& options, const std::string& path, const std::string& text) {
  if (options.misbehaviour == Misbehaviour::descriptorLink) {
    // The text goes into the sibling file first, so the link never appears at the path before its
    // target exists.
    const std::string linked = siblingPath(path, kLinkedFileName);
    if (Status written = writeFileAtomically(linked, text, 0600); !written) return written;
    const std::string link = path + ".link";
    ::unlink(link.c_str());
    // The link holds a bare file name, which resolves against the link's own directory. symlink
    // fails if the name exists, hence the unlink before it, and rename then replaces the path in
    // one step.
    if (::symlink(kLinkedFileName, link.c_str()) != 0 || ::rename(link.c_str(), path.c_str()) != 0)
      return Error::system(errno);
    return Status::success();
  }
  if (Status written = writeFileAtomically(path, text, 0600); !written) return written;
  // The mode is changed after the write because the file is created with 0600; chmod, unlike
  // creation, is not subject to the umask.
  if (options.misbehaviour == Misbehaviour::descriptorOpen && ::chmod(path.c_str(), 0644) != 0)
    return Error::system(errno);
  return Status::success();
}

void removeDescriptorFiles(const Options& options, const std::string& path) {
  ::unlink(path.c_str());
  // Unlinking the path removed only the symbolic link, so the file it pointed to has to be removed
  // by its own name.
  if (options.misbehaviour == Misbehaviour::descriptorLink)
    ::unlink(siblingPath(path, kLinkedFileName).c_str());
}

}  // namespace plovane::standin
