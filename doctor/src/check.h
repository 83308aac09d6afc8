#pragma once
// One verdict of the doctor, and the report that holds them in order.

#include <string>
#include <vector>

namespace plovane::doctor {

// contract: the companions need it. advice: they do not, but a user or an attacker would hit it.
enum class Level { contract, advice };

struct Check {
  std::string id;
  Level level = Level::contract;
  bool ok = false;
  std::string seen;
  std::string hint;  // what to change; empty when ok
};

Check pass(std::string id, Level level, std::string seen);
Check fail(std::string id, Level level, std::string seen, std::string hint);
// A check that lacks its input: failed, with `why` as what was seen.
Check notRun(std::string id, Level level, const std::string& why, std::string hint = {});

struct Report {
  std::string title;                       // the subcommand, for the text form
  std::vector<std::string> notes;          // lines shown above the checks (views, paths)
  std::vector<Check> checks;
  std::vector<std::string> secrets;        // never printed: replaced wherever they occur

  // True when every contract check passed.
  bool ok() const;
};

// The report for people: one line per check, the hint below a failure.
std::string renderText(const Report& report);
// {"ok":…,"notes":[…],"checks":[{"id","level","ok","seen","hint"},…]}
std::string renderJson(const Report& report);

}  // namespace plovane::doctor
