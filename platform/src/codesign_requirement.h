#pragma once
// The text form of a compiled requirement, for the developer tool and round-trip checks.

#include <string>

#include "plovane/platform/codesign.h"

namespace plovane::platform::codesign {

// Renders `requirement` in the text form that requirementCreateWithString compiles back to it.
std::string requirementText(const Requirement& requirement);

}  // namespace plovane::platform::codesign
