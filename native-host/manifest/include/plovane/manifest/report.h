#pragma once
// What the commands print: lines for a person, or JSON for the desktop application to show.

#include <string>

#include "plovane/manifest/registration.h"

namespace plovane::manifest {

std::string formatOutcome(const Outcome& outcome);
std::string formatCheck(const CheckReport& report);
std::string formatCheckJson(const CheckReport& report);

}  // namespace plovane::manifest
