/*
 * Puts the desktop application through what its two companions would ask of it and records a
 * verdict for each check. DesktopRun reads ipc.json once by each companion's rules, then probes
 * the framed port with the host's reading and the HTTP port with the Safari bridge's. The first
 * probe of a port leaves flags that later checks consult through framedBlocker and httpBlocker, so
 * the order in run matters. A check that lacks its input still adds an entry, marked as not run.
 * At the end checkDesktop has the bundle checks appended to the same report.
 */
#include "desktop_checks.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "bridge_view.h"
#include "http_probe.h"
#include "loopback_probe.h"
#include "plovane/host/diagnosis/framed_probe.h"
#include "plovane/host/diagnosis/host_diagnosis.h"
#include "plovane/host/diagnosis/host_view.h"
#include "plovane/host/frame.h"

namespace plovane::doctor {

using host::diagnosis::FramedEnd;
using host::diagnosis::FramedOutcome;
using host::diagnosis::HostView;
using host::diagnosis::Pace;
using host::diagnosis::describe;
using host::diagnosis::envelopeFor;
using host::diagnosis::exchangeFrame;
using host::diagnosis::hostView;
using host::diagnosis::sendAndCut;

namespace {

constexpr Level kContract = Level::contract;
constexpr Level kAdvice = Level::advice;

// Tokens that no application holds, each one a way a careless comparison admits: empty, a
// prefix, the first or the last character changed, one character longer.
std::vector<std::pair<std::string, std::string>> wrongTokens(const std::string& token) {
  // Writing 'x', or 'y' where an 'x' already stands, guarantees a different character at the same
  // length: "abc" becomes "xbc" at the front and "abx" at the back. The text is a copy, so the
  // real token stays as it is.
  auto changed = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'x' ? 'y' : 'x';
    return text;
  };
  // Each entry pairs a label with a token, and callers report the label alone. Scrubbing looks for
  // whole secrets, so half of the real token would slip through it.
  std::vector<std::pair<std::string, std::string>> wrong = {{"an empty one", ""}};
  // A token of two or more characters gives five variants. One of a single character gives three:
  // its prefix would be the empty token again, and its last character is also its first.
  if (token.size() > 1) wrong.emplace_back("a prefix", token.substr(0, token.size() / 2));
  if (!token.empty()) {
    wrong.emplace_back("the first character changed", changed(token, 0));
    if (token.size() > 1) wrong.emplace_back("the last character changed", changed(token, token.size() - 1));
  }
  wrong.emplace_back("one character longer", token + "x");
  return wrong;
}

std::string seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  // Tenths are cut, not rounded, and left out for whole seconds: 2000 ms gives "2 s", 2560 ms
  // gives "2.5 s".
  if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

// This overload would hide the one of the enclosing namespace, which the HTTP checks call with a
// DesktopAnswer; the using declaration below makes both visible again.
bool admitted(const FramedOutcome& outcome) {
  return outcome.end == FramedEnd::answered && outcome.response.Status >= 200 && outcome.response.Status <= 299;
}
using doctor::admitted;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Chooses advice by the way the exchange ended. An end without a case of its own falls to the
// default, which only asks for a listener on the port.
std::string framedHint(const FramedOutcome& outcome, std::int64_t port) {
  const std::string limit = seconds(host::kExchangeTimeout);
  switch (outcome.end) {
    case FramedEnd::timedOut:
      return "answer every envelope with one response frame within " + limit + " of the connection; " +
             host::diagnosis::kSilentPortAdvice;
    case FramedEnd::badLength:
      return "send one response frame: a 4-byte little-endian length of 1 to " + std::to_string(host::kMaxIncomingFrame) +
             ", then that much JSON";
    case FramedEnd::undecodable:
      return "answer with one JSON object: \"status\" an integer, \"pid\" an integer, \"deduplicated\" a boolean, \"body\" any JSON";
    case FramedEnd::closedUnanswered:
      return "read the whole frame (it may arrive in pieces), then answer it before closing";
    case FramedEnd::httpAnswer:
    case FramedEnd::tlsAnswer:
      return host::diagnosis::otherProgramAdvice(outcome);
    default:
      return "make sure the application listens on 127.0.0.1:" + std::to_string(port) + " while ipc.json names it";
  }
}

// Everything one run learns, shared by the checks that follow.
class DesktopRun {
 public:
  // Both readings are taken here once, so the checks of content and the probes work from the same
  // snapshot even if the application rewrites ipc.json during the run.
  explicit DesktopRun(const DesktopOptions& options)
      : host_(hostView(options.dataDir)), bridge_(bridgeView(options.dataDir)) {
    report_.title = "desktop";
    report_.notes.push_back("host reads " + shown(host_.path) + " (" + host_.source + ")");
    report_.notes.push_back("Safari bridge reads " + shown(bridge_.path) + " (" + bridge_.source + ")");
    // A given data directory leads both companions to one place, so differing paths are worth a
    // note only without it.
    if (!options.dataDir && host_.path != bridge_.path)
      report_.notes.push_back("the two companions read different files: Chromium and Safari may reach different applications");
    // Registered before any check quotes a peer's answer, so that an echoed token is hidden when
    // the report is rendered. Both are needed because the two companions may have read different
    // files.
    if (host_.descriptor) report_.secrets.push_back(host_.descriptor->Token);
    if (bridge_.endpoint && bridge_.endpoint->token) report_.secrets.push_back(*bridge_.endpoint->token);
  }

  // framedAnswers must come before the other framed checks and httpAnswers before the other HTTP
  // ones, since they set the flags that stop pointless probes. The calls also fix the report order
  // listed in check_ids.h.
  Report run() {
    descriptorFound();
    descriptorValid();
    descriptorPrivate();
    desktopProcess();
    framedAnswers();
    framedTokenRefused();
    framedLoopbackOnly();
    framedSurvivesGarbage();
    httpAnswers();
    httpSecretRefused();
    httpLoopbackOnly();
    // Moves the report out of the object, so run is good for one call only.
    return std::move(report_);
  }

 private:
  static std::string shown(const std::string& path) { return path.empty() ? "nothing (no data directory)" : path; }

  void add(Check check) { report_.checks.push_back(std::move(check)); }

  static bool missing(const std::optional<Result<std::string>>& text) {
    // Missing means that there was no path to read or that no file was there. Another read error,
    // such as a denied permission, counts as found and shows up in descriptorValid as a rejection.
    return !text || (!*text && text->error().code == std::errc::no_such_file_or_directory);
  }

  void descriptorFound() {
    const bool hostMissing = missing(host_.text);
    const bool bridgeMissing = missing(bridge_.text);
    const char* id = "descriptor-found";
    if (!hostMissing && !bridgeMissing) {
      add(pass(id, kContract, host_.path == bridge_.path ? host_.path : host_.path + " and " + bridge_.path));
      return;
    }
    std::string seen;
    if (hostMissing) seen = host_.path.empty() ? "the host finds no data directory (HOME unset)" : "no " + host_.path + " for the host";
    // With both files missing the two sentences are joined by a semicolon; the string conversion
    // is there because two plain literals cannot be added.
    if (bridgeMissing) seen += (seen.empty() ? "" : "; ") + std::string("no ") + bridge_.path + " for the Safari bridge";
    add(fail(id, kContract, seen,
             "while running, write ipc.json into Library/Application Support/Plovane in the user's home "
             "(or the folder PLOVANE_USER_DATA_DIR names for the host)"));
  }

  void descriptorValid() {
    const char* id = "descriptor-valid";
    // One missing file does not stop this check: descriptorFound has already failed for it, and
    // the other side can still be judged.
    if (missing(host_.text) && missing(bridge_.text)) {
      add(notRun(id, kContract, "no descriptor"));
      return;
    }
    std::vector<std::string> faults;
    if (!missing(host_.text) && !host_.rejection.empty()) faults.push_back("host: " + host_.rejection);
    if (!missing(bridge_.text) && !bridge_.rejection.empty()) faults.push_back("Safari bridge: " + bridge_.rejection);
    if (faults.empty()) {
      // A side without a usable reading is shown as 0, as when only the other companion's file
      // exists.
      add(pass(id, kContract, "port " + std::to_string(host_.descriptor ? host_.descriptor->Port : 0) + ", httpPort " +
                                  std::to_string(bridge_.endpoint ? bridge_.endpoint->port : 0) + ", token present"));
      return;
    }
    add(fail(id, kContract, joined(faults),
             "write one JSON object: \"version\", \"port\", \"httpPort\" and \"pid\" integers, \"token\" a non-empty string"));
  }

  void descriptorPrivate() {
    const char* id = "descriptor-private";
    std::vector<std::string> paths;
    if (!missing(host_.text)) paths.push_back(host_.path);
    // A shared file is examined once, or its faults would be listed twice.
    if (!missing(bridge_.text) && bridge_.path != host_.path) paths.push_back(bridge_.path);
    if (paths.empty()) {
      add(notRun(id, kAdvice, "no descriptor"));
      return;
    }
    std::vector<std::string> faults;
    for (const auto& path : paths) {
      struct stat info {};
      // lstat looks at the link itself, where stat would follow it and report on the target,
      // leaving the next branch without effect.
      if (::lstat(path.c_str(), &info) != 0) {
        faults.push_back(path + ": cannot be examined");
      } else if (S_ISLNK(info.st_mode)) {
        faults.push_back(path + " is a symbolic link");
      } else if (!S_ISREG(info.st_mode)) {
        faults.push_back(path + " is not a regular file");
      } else {
        // Owner and mode are tested independently, so one file can add two faults.
        if (info.st_uid != ::getuid()) faults.push_back(path + " is owned by uid " + std::to_string(info.st_uid));
        // Selects the permission bits of group and others. Mode 0644 leaves 044 and is a fault;
        // 0600 and 0400 leave nothing.
        if (info.st_mode & 077) {
          char mode[8];
          std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
          faults.push_back(path + " has mode " + mode);
        }
      }
    }
    if (faults.empty()) {
      add(pass(id, kAdvice, "regular file of this user, mode 0600 or stricter"));
      return;
    }
    add(fail(id, kAdvice, joined(faults),
             "write ipc.json as a regular file of your own with mode 0600 (temporary file with that mode, then rename): it holds the token"));
  }

  void desktopProcess() {
    const char* id = "desktop-process";
    if (!host_.descriptor) {
      add(notRun(id, kAdvice, "the host cannot read a pid from the descriptor"));
      return;
    }
    const std::int64_t pid = host_.descriptor->PID;
    const std::string seen = "pid " + std::to_string(pid);
    // The range test must come first. Zero and negative values make kill address process groups,
    // and a value beyond 32 bits could wrap in the cast: 4294967297 would turn into 1. Signal 0
    // delivers nothing and only asks whether the process exists; EPERM means that it does but
    // belongs to someone else.
    const bool alive = pid > 0 && pid <= 0x7fffffff &&
                       (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    if (alive) {
      add(pass(id, kAdvice, seen + " is running"));
      return;
    }
    add(fail(id, kAdvice, seen + " is not a running process",
             "write your own process id into \"pid\", and remove ipc.json when the application quits"));
  }

  // The framed checks use the host's reading of the descriptor.
  std::optional<std::string> framedBlocker() const {
    // An empty result means that probing may go on. A timeout or a malformed frame in
    // framedAnswers sets neither flag, so the later framed checks still try the port.
    if (!host_.descriptor) return std::string("the host cannot use the descriptor");
    if (framedRefused_) return "nothing listens on port " + std::to_string(host_.descriptor->Port);
    if (framedForeign_) return "the program on port " + std::to_string(host_.descriptor->Port) + " does not speak the framed protocol";
    return std::nullopt;
  }

  void framedAnswers() {
    const char* id = "framed-answers";
    if (!host_.descriptor) {
      add(notRun(id, kContract, *framedBlocker()));
      return;
    }
    const auto port = static_cast<std::uint16_t>(host_.descriptor->Port);
    const auto started = std::chrono::steady_clock::now();
    // Asks for /version with the right token, and the result decides whether the later framed
    // checks are worth running. The measured time covers the whole exchange.
    const FramedOutcome outcome = exchangeFrame(port, envelopeFor("/version", &host_.descriptor->Token));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A refused connection is reported as not run, which still fails the contract, and the flag
    // spares later checks the same attempt.
    if (outcome.end == FramedEnd::refused) {
      framedRefused_ = true;
      add(notRun(id, kContract, "connection refused on 127.0.0.1:" + std::to_string(port),
                 "listen on the framed port that ipc.json names"));
      return;
    }
    const std::string seen = "/version: " + describe(outcome) + " in " + std::to_string(took.count()) + " ms";
    if (outcome.end != FramedEnd::answered) {
      // A port that answers in another protocol tells nothing more to later probes.
      framedForeign_ = outcome.end == FramedEnd::httpAnswer || outcome.end == FramedEnd::tlsAnswer;
      add(fail(id, kContract, seen, framedHint(outcome, port)));
      return;
    }
    // Reached only with a decoded answer. Of those, just these two statuses fail the check,
    // because they mean that the token from ipc.json was turned down.
    if (outcome.response.Status == 401 || outcome.response.Status == 403) {
      add(fail(id, kContract, seen + " to the right token",
               "ipc.json is stale or another program owns port " + std::to_string(port) +
                   ": check envelopes against the token you wrote into ipc.json"));
      return;
    }
    add(pass(id, kContract, seen));
  }

  void framedTokenRefused() {
    const char* id = "framed-token-refused";
    if (auto blocker = framedBlocker()) {
      add(notRun(id, kContract, *blocker));
      return;
    }
    const auto port = static_cast<std::uint16_t>(host_.descriptor->Port);
    // All at once: an application that keeps refused envelopes waiting holds each probe to the
    // host's limit, which one after another would add up.
    std::vector<std::pair<std::string, std::future<FramedOutcome>>> probes;
    // Each envelope is built here and moved into its task by value. The list of wrong tokens lives
    // only as long as this loop, while the tasks may run on after it.
    for (const auto& [what, token] : wrongTokens(host_.descriptor->Token))
      probes.emplace_back(what, std::async(std::launch::async, [port, envelope = envelopeFor("/version", &token)] {
                            return exchangeFrame(port, envelope);
                          }));
    // A null token pointer asks for an envelope without a token, a different case from the empty
    // token in the list above.
    probes.emplace_back("no token", std::async(std::launch::async, [port, envelope = envelopeFor("/version", nullptr)] {
                          return exchangeFrame(port, envelope);
                        }));
    std::vector<std::string> seen;
    bool refused = true;
    for (auto& [what, probe] : probes) {
      // Results are collected in the order of starting, whichever probe ends first, so the report
      // reads the same from run to run. The wait is about as long as the slowest probe.
      const FramedOutcome outcome = probe.get();
      seen.push_back(what + ": " + describe(outcome));
      // One admitted probe settles the verdict, but the loop goes on so that the report shows them
      // all. A timeout or a closed connection counts as refused, since only a 2xx answer admits.
      refused = refused && !admitted(outcome);
    }
    if (refused) {
      add(pass(id, kContract, "wrong token " + joined(seen)));
      return;
    }
    add(fail(id, kContract, "wrong token " + joined(seen),
             "admit an envelope only when its \"token\" equals the one in ipc.json exactly (same length, every "
             "character); answer others with 401 or close"));
  }

  // Shared by the framed and the HTTP check, which have already asked their own blocker. The side
  // is only a word for the failure text.
  void loopbackOnly(const char* id, std::uint16_t port, const char* side) {
    const ExposureReport exposure = probeNonLoopback(port);
    // Also passes on a machine without a non-loopback address, where nothing could be tried; the
    // text then says so instead of listing addresses.
    if (exposure.reachable.empty()) {
      add(pass(id, kAdvice,
               exposure.tried.empty() ? std::string("no non-loopback address on this machine")
                                      : "not reachable on " + joined(exposure.tried)));
      return;
    }
    add(fail(id, kAdvice, std::string(side) + " port " + std::to_string(port) + " reachable on " + joined(exposure.reachable),
             "listen on 127.0.0.1 only, not on all addresses"));
  }

  void framedLoopbackOnly() {
    const char* id = "framed-loopback-only";
    if (auto blocker = framedBlocker()) {
      add(notRun(id, kAdvice, *blocker));
      return;
    }
    loopbackOnly(id, static_cast<std::uint16_t>(host_.descriptor->Port), "framed");
  }

  void framedSurvivesGarbage() {
    const char* id = "framed-survives-garbage";
    if (auto blocker = framedBlocker()) {
      add(notRun(id, kAdvice, *blocker));
      return;
    }
    const auto port = static_cast<std::uint16_t>(host_.descriptor->Port);
    const std::string envelope = envelopeFor("/ping", &host_.descriptor->Token);
    // A valid envelope sent in single bytes comes first, then two broken ones: a length one above
    // the host's limit, and a frame that announces 100 bytes but carries 9.
    const FramedOutcome trickled = exchangeFrame(port, envelope, Pace::byteByByte);
    (void)sendAndCut(port, host::encodeFrameLength(host::kMaxIncomingFrame + 1) + "{\"route\":");
    (void)sendAndCut(port, host::encodeFrameLength(100) + "{\"token\":");
    // An application that falls over needs a moment to stop listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const FramedOutcome after = exchangeFrame(port, envelope);
    const std::string seen = "byte by byte: " + describe(trickled) + "; afterwards: " + describe(after);
    // The exchange after the broken frames decides. Any decoded answer will do, whatever its
    // status, as it shows that the port is still being served.
    if (after.end == FramedEnd::answered) {
      add(pass(id, kAdvice, seen));
      return;
    }
    add(fail(id, kAdvice, seen,
             "assemble frames from any pieces, drop a connection whose length is over " +
                 std::to_string(host::kMaxIncomingFrame) + " or that ends inside a frame, and keep serving"));
  }

  // The HTTP checks use the Safari bridge's reading of the descriptor.
  std::optional<std::string> httpBlocker() const {
    // An unset endpoint covers a file that is missing, unreadable or rejected, a missing token
    // included. The checks below may therefore dereference the endpoint once this returns nothing.
    if (!bridge_.endpoint) return std::string("the Safari bridge cannot use the descriptor");
    if (httpRefused_) return "nothing listens on port " + std::to_string(bridge_.endpoint->port);
    return std::nullopt;
  }

  void httpAnswers() {
    const char* id = "http-answers";
    if (!bridge_.endpoint) {
      add(notRun(id, kContract, *httpBlocker()));
      return;
    }
    const std::uint16_t port = bridge_.endpoint->port;
    std::vector<std::string> seen;
    std::vector<std::string> faults;
    for (const char* route : {"/version", "/extension/status"}) {
      const safari::DesktopAnswer answer = httpGet(port, route, {*bridge_.endpoint->token});
      // Ends the check at once, even on the second route: what was seen so far is dropped in
      // favour of a not-run entry, and the flag stops the remaining HTTP checks.
      if (isRefused(answer)) {
        httpRefused_ = true;
        add(notRun(id, kContract, "connection refused on 127.0.0.1:" + std::to_string(port),
                   "listen on the HTTP port that ipc.json names"));
        return;
      }
      seen.push_back(std::string(route) + ": " + describe(answer));
      // No usable answer and an answer outside 2xx are kept apart, because the user sees different
      // things in Safari. Both routes are tried in either case, so one failure can name two
      // faults.
      if (answer.end != safari::DesktopAnswer::End::answered) {
        faults.push_back(std::string(route) + " got no usable answer, so Safari shows 503 {\"ok\":false,\"error\":\"Plovane is unavailable.\"}");
      } else if (!admitted(answer)) {
        faults.push_back(std::string(route) + " got status " + std::to_string(answer.status) +
                         ", which Safari passes on to the extension as a failure");
      }
    }
    if (faults.empty()) {
      add(pass(id, kContract, joined(seen)));
      return;
    }
    add(fail(id, kContract, joined(seen) + "; " + joined(faults),
             "answer GET /version and GET /extension/status with the secret: status 2xx and a JSON object body of at "
             "most " + std::to_string(safari::kMaxBodyBytes) + " bytes, with no pause of " +
                 seconds(safari::kTimeoutIntervalForRequest) + " and whole within " +
                 seconds(safari::kTimeoutIntervalForResource)));
  }

  void httpSecretRefused() {
    const char* id = "http-secret-refused";
    if (auto blocker = httpBlocker()) {
      add(notRun(id, kContract, *blocker));
      return;
    }
    const std::uint16_t port = bridge_.endpoint->port;
    const std::string& secret = *bridge_.endpoint->token;
    std::vector<std::string> seen;
    bool refused = true;
    // The second argument lists the secrets to send: none, one, or the same one twice. An admitted
    // attempt makes the verdict a failure for good, but later attempts still run and are reported.
    auto attempt = [&](const std::string& what, const std::vector<std::string>& secrets) {
      const safari::DesktopAnswer answer = httpGet(port, "/version", secrets);
      seen.push_back(what + ": " + describe(answer));
      refused = refused && !admitted(answer);
    };
    attempt("no secret", {});
    // These run one after another, unlike the framed probes. With a token of two or more
    // characters the check makes seven requests in all: one without a secret, five wrong ones and
    // the doubled one.
    for (const auto& [what, wrong] : wrongTokens(secret)) attempt("wrong secret, " + what, {wrong});
    // Each copy is correct by itself, so this tells whether the application insists on exactly
    // one.
    attempt("secret twice", {secret, secret});
    if (refused) {
      add(pass(id, kContract, joined(seen)));
      return;
    }
    add(fail(id, kContract, joined(seen),
             "answer only requests with exactly one X-Plovane-Bridge-Secret equal to the token (same length, every "
             "character); others get 401 or a closed connection"));
  }

  void httpLoopbackOnly() {
    const char* id = "http-loopback-only";
    if (auto blocker = httpBlocker()) {
      add(notRun(id, kAdvice, *blocker));
      return;
    }
    loopbackOnly(id, bridge_.endpoint->port, "HTTP");
  }

  HostView host_;
  BridgeView bridge_;
  Report report_;
  bool framedRefused_ = false;
  bool framedForeign_ = false;
  bool httpRefused_ = false;
};

}  // namespace

Report checkDesktop(const DesktopOptions& options, platform::BundleReader& bundles) {
  // The run hands over its finished report first, so the bundle checks land behind the descriptor
  // and port checks. They are made even when the application could not be reached.
  Report report = DesktopRun(options).run();
  checkBundles(options.bundles, bundles, report);
  return report;
}

}  // namespace plovane::doctor
