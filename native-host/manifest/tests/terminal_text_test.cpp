// Outside text on a terminal and in JSON.

#include <gtest/gtest.h>

#include "plovane/common/utf8.h"
#include "plovane/manifest/terminal_text.h"

namespace plovane::manifest {
namespace {

// Feeds fixed byte strings to terminalSafe, which must show control characters, direction marks
// and stray bytes as visible escapes and pass ordinary Unicode, and to validUtf8, which must turn
// broken input into valid UTF-8.
TEST(TerminalText, EscapesWhatCouldMoveOrHideTextAndLeavesTheRest) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"/opt/Plovane host/plovane-native-host", "/opt/Plovane host/plovane-native-host"},
      {"/opt/Plöväne/漢字/😀", "/opt/Plöväne/漢字/😀"},
      {"a\nsound: every installed browser can start the host", "a\\x0Asound: every installed browser can start the host"},
      {"\r\t\x1b[8m\x7f", "\\x0D\\x09\\x1B[8m\\x7F"},
      {"back\\slash", "back\\\\slash"},
      {"\xC2\x9B" "2J", "\\u{009B}2J"},                      // C1 control sequence introducer
      {"\xE2\x80\xAE" "evil", "\\u{202E}evil"},               // right-to-left override
      {"\xE2\x80\xA8", "\\u{2028}"},                          // line separator
      {"\xFF\xC3(", "\\xFF\\xC3("},                           // not UTF-8
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << c.in;
}

TEST(TerminalText, JsonTextIsAlwaysUtf8) {
  // Each bad byte here becomes one U+FFFD, EF BF BD in UTF-8; the final C3 is bad because its
  // continuation byte is missing.
  EXPECT_EQ(validUtf8("/tmp/\xFFprofile\xC3"), "/tmp/\xEF\xBF\xBDprofile\xEF\xBF\xBD");
  EXPECT_EQ(validUtf8("/tmp/Plöväne"), "/tmp/Plöväne");
  EXPECT_TRUE(isValidUtf8(validUtf8("\xED\xA0\x80\xF4\x90\x80\x80")));  // surrogate, above U+10FFFF
}

}  // namespace
}  // namespace plovane::manifest
