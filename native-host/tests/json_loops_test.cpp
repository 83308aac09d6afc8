// The inner loops compared: this processor's vector loops (SSE on x86-64, NEON on arm64) and the
// byte loops, on generated text, with each other and with the slow, obvious model of
// strict_json.h. Seeded, so every run tries the same inputs, and bounded to run in seconds, even
// under an emulator. Every written string must also be valid UTF-8 and valid JSON by the
// model's strict reading, whatever bytes it was made of.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_loops_entry.h"
#include "strict_json.h"

namespace {

using plovane::testing::isJsonGrammar;
using plovane::testing::isStrictJson;
using plovane::testing::modelCompactJson;
using plovane::testing::modelJsonString;

constexpr std::uint64_t kSeed = 28;
constexpr std::size_t kWindow = 16 * 1024;  // the writers' window of input bytes

// Pieces of text to be written as JSON strings: bytes that stay, bytes that become escapes,
// whole characters, and every kind of byte that is not UTF-8, cut characters included.
const std::string kTextPieces[] = {
    "a", "Zz9", "/", " ", "~", "\x7f", "\"", "\\", "<", ">", "&", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1b",
    "\x1f", std::string(1, '\0'), "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaa", "\xef\xbf\xbd", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\xff", "\x80", "\xbf", "\xc0\x80", "\xc1\xbf",
    "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80", "\xe0\x80\xaf", "\xf0\x80\x80\x80", "\xc3", "\xe2\x80", "\xe2",
    "\xf0", "\xf0\x9f", "\xf0\x9f\x98", "<>&<>&<>&<>&<>&<>&",
};

// Pieces of the inside of raw JSON strings: escapes right and wrong, runs of backslashes, raw
// characters the compacting writer changes, bytes that are not UTF-8, and the rare byte that
// makes the string invalid (a raw control byte, an unescaped quote).
const std::string kRawPieces[] = {
    "a", "Zz9", " ", "/", "<", ">", "&", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff",
    "\xf0\x9f\x98", "\xe2\x80", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9", "\\uD83D\\uDE00",
    "\\ud800", "\\u003C", "\\\\\\\\\\\\", "\\\\\\\"",
    // the pieces that make a string invalid come last
    "\\u00g9", "\\u00eg", "\\u12", "\\x", "\\", "\x01", "\"",
};

constexpr std::size_t kInvalidRawPieces = 7;

std::string shown(std::string_view bytes) {
  std::string out;
  constexpr char kDigits[] = "0123456789abcdef";
  for (const char byte : bytes.substr(0, 300)) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return bytes.size() > 300 ? out + "... (" + std::to_string(bytes.size()) + " bytes)" : out;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // Pieces between runs of plain bytes of any length up to past a 64-byte block, so that each
  // piece meets every offset of the 16- and 64-byte blocks; now and then after a run that ends
  // near a window's edge.
  // From the first `kinds` pieces, or from all of them.
  template <std::size_t N>
  std::string text(const std::string (&pieces)[N], std::size_t count, std::size_t kinds = N) {
    std::string out(below(20) == 0 ? kWindow - 12 + below(16) : 0, 'p');
    for (std::size_t k = 0; k < count; ++k) {
      out.append(below(4) == 0 ? below(140) : below(6), 'p');
      out += pieces[below(kinds)];
    }
    return out;
  }

 private:
  std::mt19937_64 random_;
};

// Both loops against the model, for a text to be written as a string.
void checkString(const JsonLoops& a, const JsonLoops& b, const std::string& text) {
  const std::string model = modelJsonString(text);
  for (const JsonLoops& loops : {a, b}) {
    std::string written = "held";
    loops.appendString(written, text);
    ASSERT_EQ(written, "held" + model) << loops.name << " on " << shown(text);
  }
  ASSERT_TRUE(isStrictJson(model)) << shown(text);
}

// Both loops against the model, for a raw JSON string and for one inside an object.
void checkRaw(const JsonLoops& a, const JsonLoops& b, const std::string& inside) {
  const std::string raw = "\"" + inside + "\"";
  const std::string object = "{ \"k\" :\n" + raw + " , \"n\" : [ 1 , " + raw + " ] }";
  for (const std::string& text : {raw, object}) {
    const bool valid = isJsonGrammar(text);
    for (const JsonLoops& loops : {a, b}) {
      ASSERT_EQ(loops.isJson(text), valid) << loops.name << " on " << shown(text);
      if (!valid) continue;
      std::string compacted = "held";
      loops.appendCompact(compacted, text);
      ASSERT_EQ(compacted, "held" + modelCompactJson(text)) << loops.name << " on " << shown(text);
      if (plovane::testing::isStrictUtf8(text)) {
        ASSERT_TRUE(isStrictJson(compacted.substr(4))) << shown(text);
      }
    }
  }
}

}  // namespace

TEST(JsonLoopsTest, AgreeWithEachOtherAndTheModelOnGeneratedStrings) {
  const JsonLoops vector = vectorLoops(), portable = portableLoops();
  Generator generate(kSeed);
  for (std::size_t round = 0; round < 12000; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed << ", round " << round);
    checkString(vector, portable, generate.text(kTextPieces, 1 + generate.below(12)));
    if (HasFatalFailure()) return;
    checkRaw(vector, portable, generate.text(kRawPieces, 1 + generate.below(12)));
    if (HasFatalFailure()) return;
  }
}

// Whole blocks of one kind, and long texts up to the largest message, with a piece that is not
// UTF-8 in every window or not at all.
TEST(JsonLoopsTest, AgreeOnUniformBlocksAndLongTexts) {
  const JsonLoops vector = vectorLoops(), portable = portableLoops();
  Generator generate(kSeed + 1);
  constexpr std::size_t kMost = 1024 * 1024;
  const std::string uniform[] = {std::string(kMost, 'p'), std::string(kMost, '<'), std::string(4096, '"'),
                                 std::string(4096, '\n'), std::string(4096, '\x01')};
  for (const std::string& text : uniform) checkString(vector, portable, text);
  checkRaw(vector, portable, std::string(kMost - 2, 'p'));
  checkRaw(vector, portable, std::string(kMost - 2, '&'));
  std::string escapes;
  while (escapes.size() < 4096) escapes += "\\\\\\\"\\n\\u00e9";
  checkRaw(vector, portable, escapes);

  std::string valid, invalidEveryWindow;
  while (valid.size() < kMost - 64) valid += "caf\xc3\xa9 <b> \xe2\x80\xa8 \xf0\x9f\x98\x80 ";
  invalidEveryWindow = valid;
  for (std::size_t at = kWindow / 2; at < invalidEveryWindow.size(); at += kWindow) invalidEveryWindow[at] = '\xff';
  checkString(vector, portable, valid);
  checkString(vector, portable, invalidEveryWindow);
  checkString(vector, portable, generate.text(kTextPieces, 20000));
  checkRaw(vector, portable, generate.text(kRawPieces, 20000, std::size(kRawPieces) - kInvalidRawPieces));
}
