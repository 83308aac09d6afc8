#pragma once
// Runs the plovane-doctor program as a test's child and keeps what it printed.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace plovane::testing {

struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
  // The --json report; empty when the output is not one JSON object.
  boost::json::object report() const;
  // The ids of the checks that did not pass, in order.
  std::vector<std::string> failedIds() const;
};

DoctorRun runDoctor(const std::vector<std::string>& arguments,
                    const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace plovane::testing
