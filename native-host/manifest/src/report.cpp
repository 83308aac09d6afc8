/*
 * Turns the results of installing, uninstalling and checking into text for a terminal, and those
 * of a check into JSON as well. Both forms of a check take their sentences from the same helpers,
 * so wording changed there changes in both; they part at the last step, where `line` fits outside
 * text to a terminal and `jsonText` makes it valid UTF-8. Two verdicts are kept apart: the
 * registration's, already settled in the report, and the desktop side's, worked out here by
 * desktopSide from the hosts' answers and the bundles' faults.
 */
#include "plovane/manifest/report.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <optional>

#include "plovane/manifest/terminal_text.h"

namespace plovane::manifest {

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a word; the empty return
// serves values outside the enumeration.
std::string_view actionWord(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::written: return "wrote";
    case Action::Kind::unchanged: return "unchanged";
    case Action::Kind::removed: return "removed";
    case Action::Kind::leftAlone: return "left";
    case Action::Kind::failed: return "failed";
  }
  return "";
}

// Codes for the JSON output, kept apart from describeHost's sentences so that those can be
// reworded freely. formatCheckJson adds one more, "not-probed", which has no ProbeOutcome behind
// it.
std::string_view hostOutcomeCode(ProbeOutcome::Kind kind) {
  switch (kind) {
    case ProbeOutcome::Kind::desktopAnswered: return "desktop-answered";
    case ProbeOutcome::Kind::desktopNotRunning: return "desktop-not-running";
    case ProbeOutcome::Kind::noAnswer: return "no-answer";
  }
  return "";
}

// `detail` picks the sentence: an empty one with desktopAnswered means a plain success, a filled
// one means an answer that carried a complaint, which desktopSide counts as a failure.
std::string describeHost(const ProbeOutcome& host) {
  switch (host.kind) {
    case ProbeOutcome::Kind::desktopAnswered:
      if (!host.detail.empty()) return "the host answered with status " + std::to_string(host.status) + ": " + host.detail;
      return "the host answered and so did the desktop application (status " + std::to_string(host.status) + ")";
    case ProbeOutcome::Kind::desktopNotRunning:
      if (!host.detail.empty()) return "the host answered 503, the desktop application unreachable: " + host.detail;
      return "the host answered; the desktop application is not running (status 503)";
    case ProbeOutcome::Kind::noAnswer: return "the host did not answer: " + host.detail;
  }
  return {};
}

// One line of the text output: what came from outside cannot break it up or dress it up.
std::string line(std::string_view text) { return terminalSafe(text) + "\n"; }

// A string member of the JSON output: always valid UTF-8.
boost::json::string jsonText(std::string_view text) { return boost::json::string(validUtf8(text)); }

// `why` comes from checkPlace and already says whether the manifest or the host is in doubt, so it
// is added unchanged.
std::string notProbedMessage(const std::string& why) {
  return "the host was not started (only what no other user can change is started): " + why;
}

std::string applicationLine(const host::diagnosis::AppView& application) {
  return "the host would start " + host::diagnosis::describe(application);
}

// A failed lookup still gives a whole sentence, ending in "would open nothing:" and the error's
// message.
std::string bridgeLine(const Result<host::diagnosis::AppView>& application) {
  return "the Safari bridge in it would open " +
         (application ? host::diagnosis::describe(*application) : "nothing: " + application.error().message);
}

// Two things can go wrong: the lookup itself, which leaves no view, or the bundle found, which
// then has a fault.
bool startable(const Result<host::diagnosis::AppView>& application) { return application && application->fault.empty(); }

// The desktop application's side, as the hosts that were started met it and as the bundles they
// would start look: nothing when no host was started or reached the application's answer and no
// bundle was looked at.
struct DesktopSide {
  // Says nothing about the registration: report.sound can be true while this is false.
  bool ok = true;
  std::string said;
};
// Goes through the places in report order and offers what each one shows; within a place the
// host's answer comes before the application, and that before the bridge, so this order decides
// which failure is told.
std::optional<DesktopSide> desktopSide(const CheckReport& report) {
  std::optional<DesktopSide> side;
  // The first failure found, else the first answer.
  auto offer = [&side](bool ok, std::string said) {
    // A failure replaces a success but nothing replaces a failure: offers of ok, ok, failure A,
    // failure B end with failure A, and two successes keep the first.
    if (side && (!side->ok || ok)) return;
    side = DesktopSide{ok, std::move(said)};
  };
  for (const PlaceReport& place : report.places) {
    // A host that gave no answer says nothing of the desktop application, and probeAll has already
    // filed it as a finding.
    if (place.host && place.host->kind != ProbeOutcome::Kind::noAnswer) {
      const bool refused = place.host->kind == ProbeOutcome::Kind::desktopNotRunning || !place.host->detail.empty();
      offer(!refused, refused ? describeHost(*place.host) : "the desktop application answered the host");
    }
    // A bundle without a fault offers nothing, so a sound verdict can come only from a host's
    // answer.
    if (place.application && !place.application->fault.empty()) offer(false, applicationLine(*place.application));
    if (place.bridgeApplication && !startable(*place.bridgeApplication)) offer(false, bridgeLine(*place.bridgeApplication));
  }
  return side;
}

// A missing version and an empty fault both become null, so a reader tests for null and not for an
// empty string.
boost::json::value applicationJson(const host::diagnosis::AppView& application) {
  return boost::json::object{
      {"path", jsonText(application.path.string())},
      {"version", application.version ? boost::json::value(jsonText(*application.version)) : boost::json::value(nullptr)},
      {"fault", application.fault.empty() ? boost::json::value(nullptr) : boost::json::value(jsonText(application.fault))},
      {"message", jsonText(host::diagnosis::describe(application))}};
}

// Has the same four keys whether or not the lookup worked; on failure the error's message takes
// the place of the fault, and path and version are null.
boost::json::value bridgeJson(const Result<host::diagnosis::AppView>& application) {
  if (application) return applicationJson(*application);
  return boost::json::object{{"path", nullptr},
                             {"version", nullptr},
                             {"fault", jsonText(application.error().message)},
                             {"message", jsonText(bridgeLine(application))}};
}

std::string desktopLine(const DesktopSide& side) {
  return side.ok ? "desktop side: sound: " + side.said : "desktop side: not sound: " + side.said;
}

// Used where check() set `shadowedBy`: a system-wide place with faults whose browser has a sound
// manifest in its per-user folder. Such faults are still listed but do not make the report
// unsound, and this note tells why.
std::string shadowedMessage(const std::string& folder) {
  return "note: not used: the browser starts the host from the sound manifest in " + folder +
         ", which it reads first";
}

}  // namespace

// An action without a detail ends after the browser's name, as in "unchanged /x/a.json (b)". The
// note comes last and is often the sole line, as install and uninstall set it when there were no
// actions.
std::string formatOutcome(const Outcome& outcome) {
  std::string text;
  for (const Action& action : outcome.actions) {
    std::string said = std::string(actionWord(action.kind)) + " " + action.file + " (" + action.browser + ")";
    if (!action.detail.empty()) said += ": " + action.detail;
    text += line(said);
  }
  if (!outcome.note.empty()) text += line(outcome.note);
  return text;
}

std::string formatCheck(const CheckReport& report) {
  std::string text;
  for (const PlaceReport& place : report.places) {
    // The whole sentence goes through `line`, not its pieces, so folder names and messages from
    // outside are covered together.
    text += line(place.place.browser + " (" + std::string(scopeName(place.place.scope)) + ") " + place.place.folder);
    text += line(std::string("  ") + (place.installed ? "installed" : "not installed") + ", " +
                 (place.manifestPresent ? "manifest present" : "no manifest"));
    for (const Finding& finding : place.findings)
      text += line("  fault " + std::string(faultCode(finding.fault)) + ": " + describe(finding));
    // A missing answer is left out because it stands above already, as the hostNoAnswer finding
    // with the same detail.
    if (place.host && place.host->kind != ProbeOutcome::Kind::noAnswer) text += line("  " + describeHost(*place.host));
    if (place.notProbed) text += line("  " + notProbedMessage(*place.notProbed));
    if (place.shadowedBy) text += line("  " + shadowedMessage(*place.shadowedBy));
    if (place.application) text += line("  " + applicationLine(*place.application));
    if (place.bridgeApplication) text += line("  " + bridgeLine(*place.bridgeApplication));
  }
  // The order matters: check() also clears `sound` when no browser is installed, so that case must
  // be told apart before the reader is sent to faults that may not be there.
  if (report.sound) text += "sound: every installed browser can start the host\n";
  else if (!report.anyInstalled) text += "not sound: no Chromium-family browser is installed\n";
  else text += "not sound: see the faults above\n";
  // The registration's verdict above says nothing of the application the host reaches.
  if (auto side = desktopSide(report)) text += line(desktopLine(*side));
  return text;
}

std::string formatCheckJson(const CheckReport& report) {
  boost::json::array places;
  for (const PlaceReport& place : report.places) {
    boost::json::array faults;
    for (const Finding& finding : place.findings)
      faults.push_back(boost::json::object{{"code", faultCode(finding.fault)}, {"message", jsonText(describe(finding))}});
    // Stays null when the host was neither started nor held back, for instance when the place has
    // no manifest.
    boost::json::value host = nullptr;
    if (place.host) {
      // Unlike the text form, this keeps the no-answer outcome, so it appears both here and among
      // the faults.
      host = boost::json::object{{"outcome", hostOutcomeCode(place.host->kind)},
                                 {"status", place.host->status},
                                 {"message", jsonText(describeHost(*place.host))}};
    } else if (place.notProbed) {
      // Status 0 keeps the member a number, though no host was started to give one.
      host = boost::json::object{{"outcome", "not-probed"}, {"status", 0}, {"message", jsonText(notProbedMessage(*place.notProbed))}};
    }
    // Absent values are written as null and not left out, so the objects in `places` all have the
    // same keys. `faults` and `host` are built anew for each place and can therefore be moved.
    places.push_back(boost::json::object{{"browser", jsonText(place.place.browser)},
                                         {"scope", scopeName(place.place.scope)},
                                         {"folder", jsonText(place.place.folder)},
                                         {"installed", place.installed},
                                         {"manifest", place.manifestPresent},
                                         {"faults", std::move(faults)},
                                         {"shadowedBy", place.shadowedBy ? boost::json::value(jsonText(*place.shadowedBy))
                                                                         : boost::json::value(nullptr)},
                                         {"host", std::move(host)},
                                         {"application", place.application ? applicationJson(*place.application)
                                                                           : boost::json::value(nullptr)},
                                         {"bridgeApplication", place.bridgeApplication
                                                                   ? bridgeJson(*place.bridgeApplication)
                                                                   : boost::json::value(nullptr)}});
  }
  boost::json::object document{{"name", jsonText(report.name)},
                               {"sound", report.sound},
                               {"anyInstalled", report.anyInstalled},
                               {"places", std::move(places)}};
  // Here the key is left out altogether when there is no verdict, so a reader must test for
  // "desktop" before using it.
  if (auto side = desktopSide(report))
    document["desktop"] = boost::json::object{{"sound", side->ok}, {"message", jsonText(side->said)}};
  return boost::json::serialize(document) + "\n";
}

}  // namespace plovane::manifest
