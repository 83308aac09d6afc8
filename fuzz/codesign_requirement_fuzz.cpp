// Feeds arbitrary text to the requirement compiler. What compiles must render to text that
// compiles back to the same clauses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codesign_requirement.h"
#include "plovane/platform/codesign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto requirement = requirementCreateWithString(text, CodeSigningFlags::none);
  if (!requirement) return 0;
  if (requirement->compiled().clauses.empty()) std::abort();
  auto again = requirementCreateWithString(codesign::requirementText(*requirement), CodeSigningFlags::none);
  if (!again || again->compiled().clauses != requirement->compiled().clauses) std::abort();
  return 0;
}
