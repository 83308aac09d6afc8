// The host's JSON loops on any bytes: the vector loops and the byte loops write every string
// exactly as the slow model of strict_json.h does, valid UTF-8 and valid JSON by its strict
// reading; they accept the same raw strings as the model's grammar, and compact those exactly
// as the model does.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_loops_entry.h"
#include "strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::testing;
  static const JsonLoops kLoops[] = {vectorLoops(), portableLoops()};
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string model = modelJsonString(text);
  if (!isStrictJson(model)) std::abort();
  const std::string raw = "\"" + text + "\"";
  const bool valid = isJsonGrammar(raw);
  for (const JsonLoops& loops : kLoops) {
    std::string written;
    loops.appendString(written, text);
    if (written != model) std::abort();
    if (loops.isJson(raw) != valid) std::abort();
    if (loops.isJson(text) != isJsonGrammar(text)) std::abort();
    if (valid) {
      std::string compacted;
      loops.appendCompact(compacted, raw);
      if (compacted != modelCompactJson(raw)) std::abort();
    }
  }
  return 0;
}
