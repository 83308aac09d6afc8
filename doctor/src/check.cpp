/*
 * Builds verdicts and renders a finished report as text or JSON. Notes, findings and hints pass
 * through scrub on their way out, which hides the report's secrets and repairs the encoding; the
 * text form then also escapes them for the terminal. Report::ok decides the summary line and the
 * JSON "ok" field, and advice checks have no part in it.
 */
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>

#include "check.h"
#include "plovane/common/utf8.h"
#include "plovane/manifest/terminal_text.h"

namespace plovane::doctor {

namespace json = boost::json;

namespace {

constexpr std::string_view kHidden = "[hidden]";

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match everywhere: each replacement moves the search on by eight
    // characters but also makes the text eight longer, so the loop would not end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted mark. A secret such as "hidden" occurs inside
    // "[hidden]" and would otherwise be found again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size()))
      text.replace(at, secret.size(), kHidden);
  }
  // Repair comes after the search, because changing bytes first could alter a secret so that it no
  // longer matches.
  return toValidUtf8(text);
}

// What came from files and peers cannot steer the terminal or forge a line: the same escaping
// as every tool's.
std::string forTerminal(const std::string& text) { return manifest::terminalSafe(text); }

const char* levelName(Level level) { return level == Level::contract ? "contract" : "advice"; }

}  // namespace

Check pass(std::string id, Level level, std::string seen) {
  return Check{std::move(id), level, true, std::move(seen), {}};
}

Check fail(std::string id, Level level, std::string seen, std::string hint) {
  return Check{std::move(id), level, false, std::move(seen), std::move(hint)};
}

// Counts as a failure: a contract check that could not run makes Report::ok false.
Check notRun(std::string id, Level level, const std::string& why, std::string hint) {
  return Check{std::move(id), level, false, "not run: " + why, std::move(hint)};
}

// A report without checks is ok, as nothing in it failed.
bool Report::ok() const {
  for (const Check& check : checks)
    if (check.level == Level::contract && !check.ok) return false;
  return true;
}

std::string renderText(const Report& report) {
  std::string out = "plovane-doctor " + report.title + "\n";
  for (const auto& note : report.notes) out += "  " + forTerminal(scrub(note, report.secrets)) + "\n";
  int contractFailed = 0;
  int adviceFailed = 0;
  for (const Check& check : report.checks) {
    char head[96];
    // The padded columns take 41 characters with ids of up to 24, well within the buffer; a much
    // longer id would be cut by snprintf, not overrun it.
    std::snprintf(head, sizeof head, "%s  %-24s %-9s ", check.ok ? "PASS" : "FAIL", check.id.c_str(),
                  levelName(check.level));
    out += head + forTerminal(scrub(check.seen, report.secrets)) + "\n";
    if (!check.ok && !check.hint.empty())
      out += "      fix: " + forTerminal(scrub(check.hint, report.secrets)) + "\n";
    // The conditional yields one of the two counters itself, so the increment changes that
    // counter.
    if (!check.ok) ++(check.level == Level::contract ? contractFailed : adviceFailed);
  }
  out += report.ok() ? "contract: every check passed" : "contract: " + std::to_string(contractFailed) + " check(s) failed";
  if (adviceFailed > 0) out += "; advice: " + std::to_string(adviceFailed) + " check(s) failed";
  out += "\n";
  return out;
}

std::string renderJson(const Report& report) {
  json::array notes;
  for (const auto& note : report.notes) notes.emplace_back(scrub(note, report.secrets));
  json::array checks;
  for (const Check& check : report.checks) {
    // Only scrubbing is applied here, not the terminal escaping, since the serializer escapes
    // control characters in its own way.
    checks.emplace_back(json::object{{"id", check.id},
                                     {"level", levelName(check.level)},
                                     {"ok", check.ok},
                                     {"seen", scrub(check.seen, report.secrets)},
                                     {"hint", check.ok ? std::string() : scrub(check.hint, report.secrets)}});
  }
  return json::serialize(json::object{{"ok", report.ok()}, {"notes", std::move(notes)}, {"checks", std::move(checks)}}) +
         "\n";
}

}  // namespace plovane::doctor
