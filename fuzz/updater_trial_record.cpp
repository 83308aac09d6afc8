// Feeds one input to the updater's trial-record decoder, which reads a file found beside the
// application. A record that decodes must survive a round trip through its encoder unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<TrialRecord> record = decodeTrialRecord(text);
  if (!record) return 0;
  std::optional<TrialRecord> again = decodeTrialRecord(encodeTrialRecord(*record));
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
