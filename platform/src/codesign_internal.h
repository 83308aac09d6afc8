#pragma once
// The stand-in's trust store: one PEM root certificate, its path fixed at build time.

#include <string>

#include "plovane/platform/codesign.h"

namespace plovane::platform {

// The trust anchor: a PEM root certificate read at verification time from this path.
std::string trustAnchorPath();

namespace codesign {

// The validity check with the trust anchor's path as a parameter. Only the tests call it, to
// show what happens without an anchor; programs use staticCodeCheckValidity.
Status checkValidityWithAnchor(const StaticCode& code, CodeSigningFlags flags,
                               const Requirement* requirement, const std::string& anchorPath);

}  // namespace codesign
}  // namespace plovane::platform
