// The requirement compiler: what compiles to which clauses, and what does not compile.
#include <gtest/gtest.h>

#include "codesign_requirement.h"
#include "plovane/platform/codesign.h"

namespace plovane::platform {
namespace {

using Kind = RequirementClause::Kind;

// Takes the kind of requirement the updater uses through the compiler and back: text to clauses,
// then clauses to text.
TEST(RequirementTest, CompilesTheUpdaterRequirementClauseByClause) {
  std::string text = std::string("identifier \"com.plovane.desktop\" and anchor apple generic and "
                                 "certificate leaf[subject.OU] = \"") +
                     "ABCDE12345" + "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
  auto requirement = requirementCreateWithString(text, CodeSigningFlags::none);
  ASSERT_TRUE(requirement);
  // Clauses are compared in the order they were written. A clause without an operand, such as the
  // anchor, carries an empty value, and the field clause keeps only the dotted number without its
  // "field." prefix.
  std::vector<RequirementClause> expected = {{Kind::identifier, "com.plovane.desktop"},
                                             {Kind::anchorAppleGeneric, ""},
                                             {Kind::leafSubjectOU, "ABCDE12345"},
                                             {Kind::leafFieldExists, "1.2.840.113635.100.6.1.13"}};
  EXPECT_EQ(requirement->compiled().clauses, expected);
  // The text comes back character for character because the input already uses the canonical
  // spacing; the freely spaced input of the next test could not be compared this way.
  EXPECT_EQ(codesign::requirementText(*requirement), text);
}

// Newlines, tabs, spaces inside the brackets and no space at all between a closing quote and "and"
// are accepted.
TEST(RequirementTest, CompilesAnySpacingAndOrder) {
  auto requirement = requirementCreateWithString(
      "\n  anchor\tapple generic and certificate leaf [ subject.OU ]=\"Team With Space\"and identifier \"x\"",
      CodeSigningFlags::none);
  ASSERT_TRUE(requirement);
  ASSERT_EQ(requirement->compiled().clauses.size(), 3u);
  // Index 1 because the anchor clause comes first here; the spaces inside the quotes belong to the
  // value and are kept.
  EXPECT_EQ(requirement->compiled().clauses[1], (RequirementClause{Kind::leafSubjectOU, "Team With Space"}));
}

// Each text differs from a valid requirement in a small way, so a failure points to one rule of
// the grammar.
TEST(RequirementTest, TextOutsideTheSubsetDoesNotCompile) {
  // The field entries cover the number rules: at least two parts (1 fails), no empty part (1..2),
  // no leading zero (01.2), a first part of at most 2 as in any object identifier (7.2 fails),
  // digits only, and no part too large to hold. Keywords are case-sensitive, and "and" is the only
  // connective.
  const char* texts[] = {
      "",
      "   ",
      "identifier",
      "identifier com.plovane.desktop",           // unquoted
      "identifier \"com.plovane.desktop",          // unterminated
      "identifier \"a\\\"b\"",                    // escapes are not part of the subset
      "identifier \"tab\there\"",                 // control character
      "IDENTIFIER \"x\"",
      "identifier \"a\" and",
      "and identifier \"a\"",
      "identifier \"a\" identifier \"b\"",
      "identifier \"a\" or identifier \"b\"",
      "identifier \"a\" and (anchor apple generic)",
      "anchor apple",
      "anchor apple generic generic",
      "anchor trusted",
      "certificate leaf[subject.CN] = \"x\"",
      "certificate leaf[subject.OU] \"x\"",
      "certificate leaf[subject.OU] = x",
      "certificate root[subject.OU] = \"x\"",
      "certificate leaf[subject.OU = \"x\"",
      "certificate leaf[field.1.2.840.113635.100.6.1.13]",
      "certificate leaf[field.1.2.840.113635.100.6.1.13] = \"x\"",
      "certificate leaf[field.] exists",
      "certificate leaf[field.1] exists",
      "certificate leaf[field.1..2] exists",
      "certificate leaf[field.1.2.] exists",
      "certificate leaf[field.01.2] exists",
      "certificate leaf[field.7.2] exists",
      "certificate leaf[field.1.x] exists",
      "certificate leaf[field.1.2.999999999999999999999999] exists",
      "identifier \"a\" & anchor apple generic",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(requirementCreateWithString(text, CodeSigningFlags::none)) << text;
  }
  EXPECT_FALSE(requirementCreateWithString(std::string_view("identifier \"a\0b\"", 15), CodeSigningFlags::none));
  // The length of 15 counts the 14 visible characters and the trailing NUL. Built from a plain C
  // string the view would stop before the NUL and be a valid requirement.
  EXPECT_FALSE(requirementCreateWithString(std::string_view("identifier \"a\"\0", 15), CodeSigningFlags::none));
}

}  // namespace
}  // namespace plovane::platform
