#pragma once
// The validity check with the trust anchor's path as a parameter. Only the tests call it, to
// show what happens without an anchor; programs use staticCodeCheckValidity, whose anchor is
// fixed at build time.

#include <string>

#include "plovane/platform/codesign.h"

namespace plovane::platform::codesign {

Status checkValidityWithAnchor(const StaticCode& code, SecCSFlags flags,
                               const Requirement* requirement, const std::string& anchorPath);

}  // namespace plovane::platform::codesign
