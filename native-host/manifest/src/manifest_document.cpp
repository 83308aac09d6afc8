/*
 * Builds the text of a native messaging manifest, reads such a text back as JSON, and holds the
 * syntax rules for the extension ids, host names and origins in it. Ids are turned into origins on
 * the way out, and extensionIdOfOrigin undoes that step. Nothing here touches the disk or keeps
 * state: malformed input comes back as false or nullopt for the caller to judge.
 */
#include "plovane/manifest/manifest_document.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "plovane/common/identifiers.h"

// Comma-separated, from the build; empty stands for the product's one identifier.
#ifndef PLOVANE_EXTENSION_IDS
#define PLOVANE_EXTENSION_IDS ""
#endif

namespace plovane::manifest {

namespace {

constexpr std::size_t kIdLength = 32;
constexpr std::string_view kDescription = "Plovane native messaging host";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Measured with Chromium: a manifest whose objects and arrays nest 199 deep (the manifest
// itself counting as one) is read, one nesting 200 deep is not.
constexpr std::size_t kMaxNesting = 199;

bool isIdLetter(char c, bool capitalsToo) {
  return (c >= 'a' && c <= 'p') || (capitalsToo && c >= 'A' && c <= 'P');
}

std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

// Splits at commas without trimming or checking the pieces. With "x,y" the steps are start 0,
// comma 1, then start 2, comma 3 (the size, in place of "not found"), then start 4, which ends the
// loop.
std::vector<std::string> productExtensionIds() {
  const std::string_view configured = PLOVANE_EXTENSION_IDS;
  if (configured.empty()) return {std::string(kBrowserExtensionIdentifier)};
  std::vector<std::string> ids;
  for (std::size_t start = 0; start <= configured.size();) {
    const std::size_t comma = std::min(configured.find(',', start), configured.size());
    ids.emplace_back(configured.substr(start, comma - start));
    start = comma + 1;
  }
  return ids;
}

bool isExtensionId(std::string_view text) {
  if (text.size() != kIdLength) return false;
  for (char c : text) {
    if (!isIdLetter(c, false)) return false;
  }
  return true;
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  // Zero is no dot, so the first character passes the double-dot test: "a.b" is accepted, "a..b"
  // is not.
  char previous = 0;
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

std::optional<std::string> extensionIdOfOrigin(std::string_view origin) {
  if (!origin.starts_with(kOriginScheme)) return std::nullopt;
  origin.remove_prefix(kOriginScheme.size());
  if (origin.size() != kIdLength + 1 || origin.back() != '/') return std::nullopt;
  std::string id;
  for (char c : origin.substr(0, kIdLength)) {
    if (!isIdLetter(c, true)) return std::nullopt;
    // Capitals are folded ('C' becomes 'c'), so origins that differ only in the id's case give one
    // id.
    id.push_back(c >= 'a' ? c : static_cast<char>(c - 'A' + 'a'));
  }
  return id;
}

// writeOne compares this text byte for byte with the file on disk, so a change of spacing, key
// order or description makes installed manifests be written again.
std::string renderManifest(const ManifestFields& fields) {
  std::string text = "{\n";
  text += "  \"name\": " + quoted(fields.name) + ",\n";
  text += "  \"description\": " + quoted(kDescription) + ",\n";
  text += "  \"path\": " + quoted(fields.hostPath) + ",\n";
  text += "  \"type\": \"stdio\",\n";
  text += "  \"allowed_origins\": [";
  for (std::size_t i = 0; i < fields.extensionIds.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    text += quoted(std::string(kOriginScheme) + fields.extensionIds[i] + "/");
  }
  text += "\n  ]\n}\n";
  return text;
}

std::optional<boost::json::value> parseManifest(std::string_view text) {
  // The JSON parser would take the mark for a syntax error.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  boost::json::parse_options options;
  options.allow_comments = true;
  // Boost.JSON stops at 32 levels by default, which would turn down manifests the browser reads.
  options.max_depth = kMaxNesting;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return std::nullopt;
  return value;
}

}  // namespace plovane::manifest
