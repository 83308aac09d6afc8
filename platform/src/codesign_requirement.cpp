// The requirement compiler. Hand-written because no library parses this small grammar:
//   requirement := clause { "and" clause }
//   clause      := "identifier" STRING
//                | "anchor" "apple" "generic"
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//                | "certificate" "leaf" "[" "field." OID "]" "exists"
// STRING is double-quoted printable text without backslashes; OID is dotted decimal.
#include "codesign_requirement.h"

#include <openssl/objects.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "codesign_openssl.h"

namespace plovane::platform {

namespace {

// Keywords such as "and" share the word kind with field names; the parser tells them apart by
// their text.
enum class TokenKind { word, string, open, close, equals };

// The views point into the text given to tokenize, so that text must outlive the tokens. Clauses
// copy what they keep into strings of their own.
struct Token {
  TokenKind kind;
  std::string_view text;  // a word, or a string's contents without the quotes
};

// The dot counts as a word character so that subject.OU and field.1.2.840 each arrive as one
// token.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Splits the text in one pass, or gives nothing when a byte fits no token. For example,
// leaf[subject.OU] = "X1" becomes word leaf, open, word subject.OU, close, equals and string X1.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({c == '[' ? TokenKind::open : c == ']' ? TokenKind::close : TokenKind::equals,
                        text.substr(i, 1)});
      ++i;
    } else if (c == '"') {
      std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') {
        auto byte = static_cast<unsigned char>(text[i]);
        // Refusing control bytes and backslashes here means a string's contents need no escaping,
        // which requirementText relies on when it puts them back between quotes.
        if (byte < 0x20 || byte == 0x7f || byte == '\\') return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;  // unterminated
      tokens.push_back({TokenKind::string, text.substr(start, i - start)});
      ++i;
    } else if (isWordChar(c)) {
      std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({TokenKind::word, text.substr(start, i - start)});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// Dotted decimal with at least two arcs, no empty arc and no leading zero, that OpenSSL accepts.
bool isValidOid(std::string_view oid) {
  if (oid.empty() || oid.size() > 128) return false;
  std::size_t arcs = 0;
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing dot is caught: in "1.2." the last round
  // starts at 4, equal to the length, and finds an empty arc.
  while (start <= oid.size()) {
    std::size_t end = oid.find('.', start);
    if (end == std::string_view::npos) end = oid.size();
    std::string_view arc = oid.substr(start, end - start);
    if (arc.empty() || arc.size() > 18 || (arc.size() > 1 && arc[0] == '0')) return false;
    for (char c : arc) {
      if (c < '0' || c > '9') return false;
    }
    ++arcs;
    start = end + 1;
  }
  // Two arcs imply a dot and so at least three characters, which makes reading index 1 valid. The
  // first arc must be a single digit from 0 to 2, so "3.1" and "10.5" both fail.
  if (arcs < 2 || oid[0] > '2' || oid[1] != '.') return false;
  // The last argument makes OpenSSL take only the numeric form and not look up names. The copy
  // supplies the terminating null that a view lacks.
  codesign::Asn1ObjectPtr object(OBJ_txt2obj(std::string(oid).c_str(), 1));
  return object != nullptr;
}

// Decides on one token at a time, without going back. A clause that fails may already have moved
// position_, which does no harm because parse then gives up; a Parser therefore serves for one
// parse.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::optional<Requirement> parse() {
    auto compiled = std::make_shared<Requirement::Compiled>();
    // At least one clause must be read, so empty text fails, and so does a trailing "and" with
    // nothing behind it.
    do {
      auto clause = parseClause();
      if (!clause) return std::nullopt;
      compiled->clauses.push_back(std::move(*clause));
    } while (acceptWord("and"));
    // Without this test, text such as identifier "a" identifier "b" would compile to its first
    // clause alone, since the loop stops after two of the four tokens.
    if (position_ != tokens_.size()) return std::nullopt;
    return Requirement(std::move(compiled));
  }

 private:
  std::optional<RequirementClause> parseClause() {
    using Kind = RequirementClause::Kind;
    if (acceptWord("identifier")) {
      auto value = acceptString();
      if (!value) return std::nullopt;
      return RequirementClause{Kind::identifier, std::string(*value)};
    }
    if (acceptWord("anchor")) {
      if (!acceptWord("apple") || !acceptWord("generic")) return std::nullopt;
      return RequirementClause{Kind::anchorAppleGeneric, {}};
    }
    if (acceptWord("certificate")) {
      if (!acceptWord("leaf") || !accept(TokenKind::open)) return std::nullopt;
      auto field = acceptAnyWord();
      if (!field || !accept(TokenKind::close)) return std::nullopt;
      if (*field == "subject.OU") {
        if (!accept(TokenKind::equals)) return std::nullopt;
        auto value = acceptString();
        if (!value) return std::nullopt;
        return RequirementClause{Kind::leafSubjectOU, std::string(*value)};
      }
      constexpr std::string_view kFieldPrefix = "field.";
      if (field->substr(0, kFieldPrefix.size()) == kFieldPrefix) {
        std::string_view oid = field->substr(kFieldPrefix.size());
        if (!isValidOid(oid) || !acceptWord("exists")) return std::nullopt;
        return RequirementClause{Kind::leafFieldExists, std::string(oid)};
      }
    }
    // An unknown first word ends here, and so does an unknown field name between the brackets.
    return std::nullopt;
  }

  bool accept(TokenKind kind) {
    if (position_ < tokens_.size() && tokens_[position_].kind == kind) {
      ++position_;
      return true;
    }
    return false;
  }
  // The kind is compared as well as the text, so a quoted "and" is not taken for the keyword.
  bool acceptWord(std::string_view word) {
    if (position_ < tokens_.size() && tokens_[position_].kind == TokenKind::word &&
        tokens_[position_].text == word) {
      ++position_;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> acceptAnyWord() {
    if (position_ < tokens_.size() && tokens_[position_].kind == TokenKind::word) {
      return tokens_[position_++].text;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> acceptString() {
    if (position_ < tokens_.size() && tokens_[position_].kind == TokenKind::string) {
      return tokens_[position_++].text;
    }
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace

Result<Requirement> requirementCreateWithString(std::string_view text, CodeSigningFlags flags) {
  if (flags != CodeSigningFlags::none) return Error::fixed("unsupported requirement flags");
  auto tokens = tokenize(text);
  if (!tokens) return Error::fixed("requirement text does not compile");
  auto requirement = Parser(std::move(*tokens)).parse();
  if (!requirement) return Error::fixed("requirement text does not compile");
  return std::move(*requirement);
}

namespace codesign {

// Writes the clauses in stored order with fixed spacing, so two texts that differ only in the
// whitespace between tokens render the same.
std::string requirementText(const Requirement& requirement) {
  std::string text;
  for (const auto& clause : requirement.compiled().clauses) {
    if (!text.empty()) text += " and ";
    switch (clause.kind) {
      case RequirementClause::Kind::identifier:
        text += "identifier \"" + clause.value + "\"";
        break;
      case RequirementClause::Kind::anchorAppleGeneric:
        text += "anchor apple generic";
        break;
      case RequirementClause::Kind::leafSubjectOU:
        text += "certificate leaf[subject.OU] = \"" + clause.value + "\"";
        break;
      case RequirementClause::Kind::leafFieldExists:
        text += "certificate leaf[field." + clause.value + "] exists";
        break;
    }
  }
  return text;
}

}  // namespace codesign
}  // namespace plovane::platform
