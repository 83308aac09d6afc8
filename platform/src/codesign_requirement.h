#pragma once
// What a compiled requirement holds, and its text form for round-trip checks.

#include <string>
#include <vector>

#include "plovane/platform/codesign.h"

namespace plovane::platform {

// One clause of a compiled requirement; a requirement holds all of them joined by "and".
struct RequirementClause {
  enum class Kind { identifier, anchorAppleGeneric, leafSubjectOU, leafFieldExists };
  Kind kind;
  std::string value;  // identifier, OU text, or dotted OID
  bool operator==(const RequirementClause&) const = default;
};

struct Requirement::Compiled {
  std::vector<RequirementClause> clauses;
};

namespace codesign {

// Renders `requirement` in the text form that requirementCreateWithString compiles back to it.
std::string requirementText(const Requirement& requirement);

}  // namespace codesign
}  // namespace plovane::platform
