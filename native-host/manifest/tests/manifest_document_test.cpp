// Names the tool accepts and the manifest text it writes.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "plovane/manifest/manifest_document.h"

namespace plovane::manifest {
namespace {

// The parentheses matter: with braces this would be a string of two characters, the one numbered
// 32 and an 'a'.
const std::string kId(32, 'a');

TEST(ManifestDocument, ExtensionIdentifiersAndHostNames) {
  struct Case { std::string text; bool id, name; };
  // The two checks are independent, and each text is put to both. A 32-letter identifier is also a
  // host name of a single part; 31 or 33 letters fail only as an identifier, and so does a "q",
  // the first letter after the allowed range. A capital fails both.
  const Case cases[] = {
      {kId, true, true},
      {"abcdefghijklmnopabcdefghijklmnop", true, true},
      {std::string(31, 'a'), false, true},
      {std::string(33, 'a'), false, true},
      {std::string(31, 'a') + "q", false, true},
      {std::string(31, 'a') + "A", false, false},
      {"com.plovane.native_host", false, true},
      {"9x", false, true},
      {"Com.plovane", false, false},
      {"com..plovane", false, false},
      {".com", false, false},
      {"com.", false, false},
      {"com-plovane", false, false},
      {"com/plovane", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExtensionId(c.text), c.id) << c.text;
    EXPECT_EQ(isHostName(c.text), c.name) << c.text;
  }
}

TEST(ManifestDocument, OriginsAsTheBrowserReadsThem) {
  struct Case { std::string origin; std::optional<std::string> id; };
  const std::string mixed = "ABCDEFGHIJKLMNOPabcdefghijklmnop";
  // Capitals are accepted in the identifier but not in the scheme, and the identifier comes back
  // in lower case. After it exactly one slash must follow and nothing else: a second slash or a
  // "*" makes the origin invalid.
  const Case cases[] = {
      {"chrome-extension://" + kId + "/", kId},
      {"chrome-extension://" + mixed + "/", "abcdefghijklmnopabcdefghijklmnop"},  // capitals: accepted
      {"chrome-extension://" + kId, std::nullopt},                                 // no trailing slash
      {"chrome-extension://" + kId + "//", std::nullopt},
      {"chrome-extension://" + kId + "/*", std::nullopt},
      {"CHROME-EXTENSION://" + kId + "/", std::nullopt},
      {"chrome-extension://" + std::string(31, 'a') + "/", std::nullopt},
      {"chrome-extension://" + std::string(31, 'a') + "q/", std::nullopt},
      {"https://" + kId + "/", std::nullopt},
      {"chrome-extension://*/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extensionIdOfOrigin(c.origin), c.id) << c.origin;
}

TEST(ManifestDocument, RenderedManifestHasEveryFieldAndEscapes) {
  // A second identifier, different from kId, shows that each one becomes an origin and that their
  // order is kept.
  const std::string other = "bcdefghijklmnopabcdefghijklmnopa";
  // The path contains a space and quotation marks; written without escapes, the quotation marks
  // would end the JSON string early.
  const std::string text = renderManifest({"com.plovane.native_host", "/opt/Plo \"vane\"/host", {kId, other}});
  const boost::json::value value = boost::json::parse(text);
  // Compares parsed values, so the layout and the order of the members are free to change. The
  // order of the origins in the array still counts.
  EXPECT_EQ(value, boost::json::parse(R"({
      "name": "com.plovane.native_host",
      "description": "Plovane native messaging host",
      "path": "/opt/Plo \"vane\"/host",
      "type": "stdio",
      "allowed_origins": ["chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
                          "chrome-extension://bcdefghijklmnopabcdefghijklmnopa/"]})"));
  // Parsing drops the white space at the end, so the final newline has to be checked on the text
  // itself.
  EXPECT_EQ(text.back(), '\n');
}

TEST(ManifestDocument, ParsesTheWayTheBrowserDoes) {
  // Measured against Chromium: comments and a byte-order mark are accepted, the last of two
  // equal keys wins, a trailing comma or text after the object is not JSON.
  EXPECT_EQ(parseManifest("// note\n{\"a\": 1 /* c */}"), boost::json::parse(R"({"a":1})"));
  EXPECT_EQ(parseManifest("\xEF\xBB\xBF{\"a\":1}"), boost::json::parse(R"({"a":1})"));
  // Boost.JSON parses both sides, so this compares the value that was kept for the repeated key:
  // the 2, not the 1.
  EXPECT_EQ(parseManifest(R"({"a":1,"a":2})"), boost::json::parse(R"({"a":2})"));
  EXPECT_EQ(parseManifest(R"({"a":1,})"), std::nullopt);
  EXPECT_EQ(parseManifest(R"({"a":1}x)"), std::nullopt);
  EXPECT_EQ(parseManifest("{name"), std::nullopt);
}

TEST(ManifestDocument, NestingAsDeepAsTheBrowserReads) {
  // Measured with Chromium: an unused member may nest to 199 levels, the manifest counting as
  // the first; at 200 the manifest is not read.
  auto nested = [](std::size_t depth) {
    // The object is level one, so depth - 1 arrays are added inside it: nested(3) gives
    // {"name":"x","unused":[[]]}.
    return R"({"name":"x","unused":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // 33 is one more than the depth Boost.JSON allows by default, so a parser left at its default
  // would fail here; 199 is the last depth that must be read.
  for (std::size_t depth : {33u, 150u, 199u}) EXPECT_TRUE(parseManifest(nested(depth)).has_value()) << depth;
  // 200 is the first depth that must be refused, and 100000 checks that extreme nesting also ends
  // in an ordinary refusal.
  for (std::size_t depth : {200u, 250u, 100000u}) EXPECT_FALSE(parseManifest(nested(depth)).has_value()) << depth;
}

TEST(ManifestDocument, TheProductsOwnExtensionByDefault) {
  const std::vector<std::string> ids = productExtensionIds();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(ids.empty());
  for (const std::string& id : ids) EXPECT_TRUE(isExtensionId(id)) << id;
}

}  // namespace
}  // namespace plovane::manifest
