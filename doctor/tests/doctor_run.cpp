/*
 * Runs plovane-doctor to the end of its output, then reads the JSON report back out of the
 * captured text each time a test asks.
 */
#include "doctor_run.h"

#include <boost/json/parse.hpp>

#include "child_process.h"

namespace plovane::testing {

namespace json = boost::json;

json::object DoctorRun::report() const {
  boost::system::error_code ec;
  json::value value = json::parse(out, ec);
  // Text around the object, such as a line printed before it, fails the parse and also gives an
  // empty report.
  if (ec || !value.is_object()) return {};
  return value.get_object();
}

std::vector<std::string> DoctorRun::failedIds() const {
  std::vector<std::string> ids;
  // The local copy must outlive the loop, since `checks` points into it.
  const json::object parsed = report();
  if (const json::value* checks = parsed.if_contains("checks"); checks && checks->is_array())
    for (const json::value& check : checks->get_array())
      if (!check.at("ok").as_bool()) ids.emplace_back(check.at("id").as_string());
  // Empty also when there was no report to read, so status tells the two apart.
  return ids;
}

DoctorRun runDoctor(const std::vector<std::string>& arguments,
                    const std::optional<std::vector<std::string>>& environment) {
  ChildOptions options;
  options.argv = {std::string(PLOVANE_BIN_DIR) + "/plovane-doctor"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = environment;
  options.input = Stream::null;
  options.error = Stream::pipe;
  ChildProcess child(std::move(options));
  DoctorRun run;
  while (auto line = child.readLine()) run.out += *line + "\n";
  run.status = child.exitCode();
  run.err = child.readError();
  return run;
}

}  // namespace plovane::testing
