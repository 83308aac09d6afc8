// The host's JSON pieces: scanner, string decoding, integers, case folding, writers, records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nested_json.h"
#include "plovane/host/case_fold.h"
#include "plovane/host/descriptor.h"
#include "plovane/host/ipc_client.h"
#include "plovane/host/request.h"
#include "plovane/host/json_record.h"
#include "plovane/host/json_scanner.h"
#include "plovane/host/json_writer.h"
#include "plovane/host/reply.h"

using namespace plovane::host;
using namespace std::string_literals;

TEST(JsonScannerTest, AcceptsExactlyOneValue) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{ \"a\" : [1, -0, 0.5, -1.25e+10, 2E-3, true, false, null, \"x\"] } \n", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", true},
      {"\"\\ud800\"", true},                  // a lone surrogate escape is accepted
      {"\"\xff\xfe\xc0\x80\"", true},         // so are bytes that are not UTF-8
      {"\"nul\0inside\""s, false},            // raw control bytes are not
      {"\"tab\tinside\"", false},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"{}x", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"tru", false},
      {"nulll", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"unterminated", false},
      {"[", false},
      {"{\"a\":{}", false},
      {"\xef\xbb\xbf{}", false},              // no byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(isJsonText(c.text), c.valid) << c.text;
}

TEST(JsonScannerTest, NestingIsCappedWithoutRecursion) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(isJsonText(nested(kMaxJsonDepth)));
  EXPECT_FALSE(isJsonText(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(isJsonText(std::string(1'000'000, '[')));  // would overflow a recursive parser
  EXPECT_FALSE(isJsonText(std::string(500'000, '[') + std::string(500'000, ']')));
}

TEST(JsonScannerTest, ReportsRawExtentOfValue) {
  const std::string text = R"(  { "b" : [ 1 , 2 ] }  trailing)";
  std::size_t pos = 0;
  auto token = scanJsonValue(text, pos);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->kind, JsonKind::object);
  EXPECT_EQ(token->raw, R"({ "b" : [ 1 , 2 ] })");
  EXPECT_EQ(text.substr(pos), "  trailing");
}

TEST(JsonScannerTest, DecodesStrings) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},           // a surrogate pair is one character
      {R"("\ud800")", "\xef\xbf\xbd"},                      // lone high surrogate
      {R"("\udc00x")", "\xef\xbf\xbdx"},                    // lone low surrogate
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},            // high surrogate then no low one
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"\xff\\n\xc3\"", "\xff\n\xc3"},                    // invalid bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(decodeJsonString(c.raw), c.decoded) << c.raw;
}

TEST(JsonScannerTest, ParsesOnlyStrictIntegers) {
  EXPECT_EQ(parseJsonInteger("0"), 0);
  EXPECT_EQ(parseJsonInteger("-0"), 0);
  EXPECT_EQ(parseJsonInteger("65535"), 65535);
  EXPECT_EQ(parseJsonInteger("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseJsonInteger("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "8080.0", "8e3", "1E2", "0.5"})
    EXPECT_FALSE(parseJsonInteger(bad)) << bad;
}

TEST(CaseFoldTest, FoldsSimpleCaseClasses) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"PORT", "port", true},
      {"HttpPort", "httpPort", true},
      {"\xc5\xbftatu\xc5\xbf", "STATUS", true},         // U+017F long s folds with s
      {"\xe2\x84\xaa" "EY", "key", true},          // U+212A Kelvin sign folds with k
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Latin-1 E acute
      {"\xc4\x80", "\xc4\x81", true},           // Latin Extended-A A macron
      {"\xc5\xb8", "\xc3\xbf", true},           // U+0178 folds with U+00FF
      {"\xce\xa3", "\xcf\x82", true},           // Greek capital sigma and final sigma
      {"\xc2\xb5", "\xce\x9c", true},           // micro sign and Greek capital mu
      {"\xd0\x94", "\xd0\xb4", true},           // Cyrillic De
      {"\xd1\x80", "\xd0\xa0", true},           // Cyrillic Er
      {"\xe1\xb2\x80", "\xd0\x92", true},       // U+1C80 rounded ve folds with Cyrillic Ve
      {"\xe2\xb1\xa2", "\xc9\xab", true},       // U+2C62 folds with U+026B (IPA)
      {"\xea\x9e\x8d", "\xc9\xa5", true},       // U+A78D folds with U+0265 (IPA)
      {"\xc3\x9f", "ss", false},                // a full folding, not a simple one
      {"port", "por", false},
      {"port", "ports", false},
      {"\xff", "\xef\xbf\xbd", true},           // an invalid byte stands for U+FFFD
      {"p\xffrt", "port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(JsonWriterTest, EscapesStringsExactly) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1b\x1f\0"s, R"("\u0001\u001b\u001f\u0000")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"/ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f", "\"/ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\""},
      {"\xff", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},                          // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // one escape per byte that starts nothing
      {"\xc0\x80", R"("\ufffd\ufffd")"},                // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},             // a real U+FFFD is copied
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    appendJsonString(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.json) << c.text;
  }
}

TEST(JsonWriterTest, CompactsRawJsonOnlyBetweenTokens) {
  struct Case {
    std::string raw;
    std::string compact;
  };
  const Case cases[] = {
      {R"({ "x": "<a>" })", R"({"x":"\u003ca\u003e"})"},
      {"[ 1 ,\n\t2.50e+3 , -0 ]", "[1,2.50e+3,-0]"},
      {R"({"s":"  spaces stay  ","e":"\" } { \\","u":"\u003c\u00e9"})",
       R"({"s":"  spaces stay  ","e":"\" } { \\","u":"\u003c\u00e9"})"},
      {"\"a & b > c\xe2\x80\xa8\xe2\x80\xa9\"", R"("a \u0026 b \u003e c\u2028\u2029")"},
      {"\"\xff\xe2\x80\"", "\"\xff\xe2\x80\""},          // invalid UTF-8 passes untouched
      {"null", "null"},
      {" true ", "true"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCompactJson(out, c.raw);
    EXPECT_EQ(out, c.compact) << c.raw;
  }
}

namespace {

struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  std::optional<std::int64_t> Part;
  bool Flag = false;
  std::optional<std::string> Raw;
};

plovane::Result<Sample> decodeSample(std::string_view text) {
  static const JsonField<Sample> kFields[] = {
      jsonField("name", &Sample::Name),     jsonField("count", &Sample::Count),
      jsonField("part", &Sample::Part),     jsonField("flag", &Sample::Flag),
      jsonRawField("raw", &Sample::Raw),
  };
  Sample sample;
  if (auto status = decodeJsonFields<Sample>(text, sample, kFields); !status) return status.error();
  return sample;
}

}  // namespace

TEST(JsonRecordTest, DecodesByTheSharedRules) {
  auto s = decodeSample(R"({"NAME":"a","name":"b","COUNT":7,"extra":{"deep":[1]},"Part":0,"FLAG":true,"raw":[ 1, 2 ]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "b");  // the later duplicate wins
  EXPECT_EQ(s->Count, 7);
  EXPECT_EQ(s->Part, 0);    // present and zero is not absent
  EXPECT_TRUE(s->Flag);
  EXPECT_EQ(s->Raw, "[ 1, 2 ]");

  auto nulls = decodeSample(R"({"name":"x","name":null,"part":3,"part":null,"raw":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Name, "");
  EXPECT_FALSE(nulls->Part);
  EXPECT_EQ(nulls->Raw, "null");

  auto top = decodeSample(" null ");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->Raw);
  EXPECT_TRUE(decodeSample("{}"));
}

TEST(JsonRecordTest, RejectsWrongTypesAndBadText) {
  const char* invalid[] = {
      R"({"name":1})", R"({"count":"1"})", R"({"count":1.0})", R"({"count":1e2})",
      R"({"count":9223372036854775808})", R"({"flag":"true"})", R"({"flag":1})", R"({"part":[]})",
      "[]", "\"text\"", "1", "true",
      "", "{", R"({"name":"a"} {})", R"({"name":"a",})", R"({"name":1,"x":)",
  };
  for (const char* text : invalid) EXPECT_FALSE(decodeSample(text)) << text;
  // The wrong type is reported even when it comes before an unrelated key.
  EXPECT_FALSE(decodeSample(R"({"count":"x","other":1})"));
}

// Each reader of outside JSON (a message, a desktop answer, the descriptor), with nesting of every
// shape and depth in a member it does not read, on the smallest thread stack: it decodes what is
// within the scanner's cap and refuses the rest, and never crashes.
TEST(JsonScannerTest, ReadersOfOutsideInputSurviveAnyNesting) {
  for (std::string_view shape : plovane::testing::kNestingShapes) {
    for (int levels : plovane::testing::kNestingLevels) {
      SCOPED_TRACE(std::string(shape) + " " + std::to_string(levels));
      const std::string deep = plovane::testing::nestedJson(shape, levels);
      const bool within = static_cast<std::size_t>(levels) + 1 <= kMaxJsonDepth;
      bool request = false, response = false, descriptor = false;
      plovane::testing::runOnSmallStack([&] {
        request = decodeNativeRequest(R"({"route":"/ping","deep":)" + deep + "}").ok();
        response = decodeResponse(R"({"status":200,"deep":)" + deep + "}").ok();
        descriptor = decodeDescriptor(R"({"port":1,"token":"t","deep":)" + deep + "}").ok();
      });
      EXPECT_EQ(request, within);
      EXPECT_EQ(response, within);
      EXPECT_EQ(descriptor, within);
    }
  }
}

// Text is written 16 bytes at a time; a byte that needs attention at any position of a block,
// a character or a separator cut by a block's end, or one in the few bytes after the last whole
// block, must be met exactly as a lone one is.
TEST(JsonWriterTest, LongPlainRunsMeetEverySpecialByteWherever) {
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", "\x1f", "\x7f", "\xe2\x80\xa8", "\xe2\x82\xac",
                                  "\xc3\xa9", "\xff", "/", "\xf0\x9f\x98\x80", "\xe2\x80\xa9<\xe2\x80\xa8",
                                  "<>&<>&<>&<>&<>&<>", "\xed\xa0\x80"};
  const auto quoted = [](const std::string& inner) { return "\"" + inner + "\""; };
  for (const std::string& special : specials) {
    std::string alone;
    appendJsonString(alone, special);
    alone = alone.substr(1, alone.size() - 2);
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string head(before, 'a'), tail(41 - before, 'b');
      std::string written;
      appendJsonString(written, head + special + tail);
      EXPECT_EQ(written, quoted(head + alone + tail)) << before;
    }
  }
  // Raw JSON strings: only the HTML-significant characters and the two separators change.
  const std::string rawSpecials[] = {"<", ">", "&", "\\\"", "\\\\", "\\u003c", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                     "\xe2\x82\xac", "\xff", " ", "\t", "<>&<>&<>&<>&<>&<>&"};
  for (const std::string& special : rawSpecials) {
    std::string alone;
    appendCompactJson(alone, quoted(special));
    alone = alone.substr(1, alone.size() - 2);
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string head(before, 'a'), tail(41 - before, 'b');
      std::string compacted;
      appendCompactJson(compacted, "[ " + quoted(head + special + tail) + " ,1]");
      EXPECT_EQ(compacted, "[" + quoted(head + alone + tail) + ",1]") << before;
    }
  }
}

// Text in which nearly every byte needs an escape: each 16 bytes are written by the lengths
// their bytes grow to (1, 2, 6, or a separator's 3 bytes to 6), in any mix and with separators
// cut by a block's end, so every character must come out exactly as it does alone wherever it
// falls and whatever stands beside it.
TEST(JsonWriterTest, DenseMixesOfEscapesComeOutCharacterByCharacter) {
  struct Piece {
    std::string text;
    std::string json;
  };
  const Piece pieces[] = {
      {"\"", R"(\")"},          {"\\", R"(\\)"},          {"<", R"(\u003c)"},      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},       {"\b", R"(\b)"},          {"\t", R"(\t)"},         {"\n", R"(\n)"},
      {"\f", R"(\f)"},          {"\r", R"(\r)"},          {"\x0b", R"(\u000b)"},   {"\x18", R"(\u0018)"},
      {"\x1d", R"(\u001d)"},    {"\0"s, R"(\u0000)"},     {"a", "a"},              {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x80\xa8", R"(\u2028)"}, {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"}, {"\xe2\x82\xac", "\xe2\x82\xac"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::uint32_t state = 12345;
  for (std::size_t lead = 0; lead < 16; ++lead) {
    std::string text(lead, 'x'), json = "\"" + text;
    while (text.size() < 4000) {
      state = state * 1103515245 + 12345;
      const Piece& piece = pieces[(state >> 16) % std::size(pieces)];
      text += piece.text;
      json += piece.json;
    }
    std::string written;
    appendJsonString(written, text);
    EXPECT_EQ(written, json + "\"") << lead;
  }
}

// The writers make their output part of the string a window of input at a time: a character
// cut by a window's edge, and text in which every byte grows sixfold over many windows, must
// come out as they do alone, after what the string already held.
TEST(JsonWriterTest, OutputWindowsMeetCharactersAtTheirEdgesAndTheWorstGrowth) {
  constexpr std::size_t kEdge = 16 * 1024;  // the input bytes of one window
  const std::string specials[] = {"\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xc3\xa9", "\xe2\x82", "<", "\\\"", "\\u0041"};
  for (const std::string& special : specials) {
    std::string alone, aloneCompact;
    appendJsonString(alone, special);
    appendCompactJson(aloneCompact, "\"" + special + "\"");
    alone = alone.substr(1, alone.size() - 2);
    aloneCompact = aloneCompact.substr(1, aloneCompact.size() - 2);
    for (std::size_t at = kEdge - 4; at <= kEdge + 1; ++at) {
      // The special character starts at input byte `at` (in raw JSON, after the opening quote).
      const std::string head(at, 'a'), rawHead(at - 1, 'a'), tail(9, 'b');
      std::string written = "held";
      appendJsonString(written, head + special + tail);
      EXPECT_EQ(written, "held\"" + head + alone + tail + "\"") << at;
      std::string compacted = "held";
      appendCompactJson(compacted, "\"" + rawHead + special + tail + "\"");
      EXPECT_EQ(compacted, "held\"" + rawHead + aloneCompact + tail + "\"") << at;
    }
  }
  std::string grown = "held";
  appendJsonString(grown, std::string(3 * kEdge + 5, '<'));
  std::string expected = "held\"";
  for (std::size_t i = 0; i < 3 * kEdge + 5; ++i) expected += "\\u003c";
  EXPECT_EQ(grown, expected + "\"");
  std::string compacted = "held";
  appendCompactJson(compacted, "\"" + std::string(3 * kEdge + 5, '&') + "\"");
  EXPECT_EQ(compacted.size(), 4 + 2 + 6 * (3 * kEdge + 5));
  EXPECT_EQ(compacted.substr(compacted.size() - 7), "\\u0026\"");
}

// Strings are checked 64 bytes at a time: an escape, a run of backslashes or a \u whose digits
// are cut by a block's end, and a string that ends in the last bytes of the text, must be met
// exactly as anywhere else.
TEST(JsonScannerTest, EscapesAcrossBlockEdgesAreCheckedWhole) {
  struct Case {
    std::string piece;
    bool valid;
  };
  const Case cases[] = {
      {"\\\"", true},           {"\\\\", true},          {"\\\\\\\"", true},      {"\\\\\\\\", true},
      {"\\u00e9", true},         {"\\uD83D\\uDE00", true}, {"\\/\\b\\f\\n\\r\\t", true},
      {"\\u00g9", false},        {"\\u00eg", false},      {"\\u12\"", false},        {"\\u\\u0041", false},   {"\\x", false},
      {"\\\x01", false},         {"\x1f", false},            {"\\\\\\q", false},          {"\"", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before < 140; ++before) {
      const std::string head(before, 'a');
      // The piece, then text on to the end of the next block, or nothing but the closing quote.
      EXPECT_EQ(isJsonText("\"" + head + c.piece + std::string(70, 'b') + "\""), c.valid) << c.piece << " " << before;
      EXPECT_EQ(isJsonText("\"" + head + c.piece + "\""), c.valid) << c.piece << " " << before;
    }
  }
  for (std::size_t length = 0; length < 140; ++length) {
    const std::string body(length, 'a');
    EXPECT_FALSE(isJsonText("\"" + body + "\\")) << length;    // a backslash, then the end
    EXPECT_FALSE(isJsonText("\"" + body + "\\\"")) << length;  // the last quote escaped
    EXPECT_FALSE(isJsonText("\"" + body + "\\u004")) << length;
  }
}

TEST(JsonScannerTest, LongStringsEndOrFailAtTheRightByte) {
  for (std::size_t before = 0; before < 19; ++before) {
    const std::string head(before, 'a'), tail(21 - before, 'b');
    EXPECT_TRUE(isJsonText("\"" + head + "\\n\xe2\x80\xa8" + tail + "\"")) << before;
    EXPECT_FALSE(isJsonText("\"" + head + "\x01" + tail + "\"")) << before;  // a raw control byte
    EXPECT_FALSE(isJsonText("\"" + head + "\"" + tail + "\"")) << before;    // ends early, text after
    EXPECT_FALSE(isJsonText("\"" + head + tail)) << before;                   // never ends
  }
}

// A character cut short (an emoji shortened by a length limit, say) is one \ufffd per byte in a
// reply or an envelope, whatever kind of byte follows it and wherever it falls across the 16-
// and 64-byte blocks and the 16 KiB windows; the scanner reads it like any other bytes of a
// string, and the compacting writer passes it on untouched.
TEST(JsonWriterTest, CharactersCutShortAreReplacedWhateverFollowsAndWherever) {
  const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  struct Follower {
    std::string text;     // what follows the cut character
    std::string json;     // how a reply or an envelope writes it
    std::string raw;      // how a JSON string holds it ("": it cannot stand in one)
    std::string compact;  // how the compacting writer passes that on
  };
  const Follower followers[] = {
      {"", "", "", ""},  // the end of the text
      {" ", " ", " ", " "},
      {"7", "7", "7", "7"},
      {"\"", R"(\")", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)", R"(\\)"},
      {"<", R"(\u003c)", "<", R"(\u003c)"},
      {"\n", R"(\n)", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", "", ""},
      {"\x7f", "\x7f", "\x7f", "\x7f"},
      {"\x80", "", "\x80", "\x80"},  // a continuation byte: it may finish the character
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", R"(\u2028)", "\xe2\x80\xa8", R"(\u2028)"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)", "\xf0\x9f\x98", "\xf0\x9f\x98"},
      {"\xff", R"(\ufffd)", "\xff", "\xff"},
  };
  constexpr std::size_t kWindow = 16 * 1024;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < 80; ++at) offsets.push_back(at);
  for (std::size_t at = kWindow - 6; at <= kWindow + 2; ++at) offsets.push_back(at);
  const auto replaced = [](std::size_t bytes) {
    std::string out;
    for (std::size_t k = 0; k < bytes; ++k) out += R"(\ufffd)";
    return out;
  };
  for (const std::string& character : characters) {
    for (std::size_t cut = 1; cut < character.size(); ++cut) {
      const std::string part = character.substr(0, cut);
      for (const Follower& f : followers) {
        // A continuation byte finishes a character cut one byte short; otherwise it is one more
        // byte that begins nothing.
        const bool finished = f.text == "\x80" && cut + 1 == character.size();
        const std::string json = f.text == "\x80" ? (finished ? part + f.text : replaced(cut + 1)) : replaced(cut) + f.json;
        for (std::size_t at : offsets) {
          for (const std::string& tail : {std::string(), std::string(70, 'b')}) {
            if (at >= kWindow - 6 && tail.empty()) continue;  // a window's edge: the text goes on past it
            const std::string head(at, 'a'), text = head + part + f.text + tail;
            const std::string expected = "\"" + head + json + tail + "\"";
            std::string written;
            appendJsonString(written, text);
            EXPECT_EQ(written, expected);
            EXPECT_EQ(serializeReply({200, text}), R"({"body":)" + expected + R"(,"status":200})");
            ipcEnvelope envelope;
            envelope.ID = text;
            envelope.Token = "t";
            envelope.Route = "/x";
            envelope.Method = "POST";
            EXPECT_EQ(serializeEnvelope(envelope), R"({"id":)" + expected + R"(,"token":"t","route":"/x","method":"POST"})");
            if (!f.text.empty() && f.raw.empty()) {
              EXPECT_FALSE(isJsonText("\"" + head + part + f.text + tail + "\""));
            } else {
              const std::string raw = "\"" + head + part + f.raw + tail + "\"";
              EXPECT_TRUE(isJsonText(raw));
              std::string compacted;
              appendCompactJson(compacted, raw);
              EXPECT_EQ(compacted, "\"" + head + part + f.compact + tail + "\"");
            }
            if (HasFailure()) {  // one case tells the fault; thousands would bury it
              ADD_FAILURE() << "in the case above: cut " << cut << " of " << character.size() << ", follower 0x" << std::hex
                            << static_cast<int>(static_cast<unsigned char>(f.text[0])) << std::dec << ", at " << at
                            << ", tail " << tail.size();
              return;
            }
          }
        }
      }
    }
  }
}
