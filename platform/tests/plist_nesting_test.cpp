// Property lists whose shape would make libplist recurse or multiply without bound are refused
// before it sees them; ordinary ones still read.
#include "codesign_format.h"
#include "plist_nesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plovane/platform/bundle.h"

using namespace plovane::platform;

namespace {

constexpr const char* kIdentifier = "com.plovane.deep";

// ---- XML ----

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A dictionary holding an identifier and, under "Deep", arrays (opened by `open`) nested so
// that the innermost one is `levels` values deep, the dictionary being the first; `between`
// goes inside each.
std::string deepXml(std::size_t levels, std::string_view between = "", std::string_view open = "<array>") {
  const std::size_t arrays = levels - 1;
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>)") +
         kIdentifier + "</string><key>Deep</key>" + repeat(std::string(open) + std::string(between), arrays) +
         repeat("</array>", arrays) + "</dict></plist>";
}

// The same without the prolog and the <plist> element, which libplist reads too.
std::string bare(const std::string& xml) {
  const std::size_t start = xml.find("<dict>");
  return xml.substr(start, xml.rfind("</plist>") - start);
}

// ---- binary ----

std::string bigEndian(std::uint64_t value, unsigned width) {
  std::string out(width, '\0');
  for (unsigned i = width; i-- > 0; value >>= 8) out[i] = static_cast<char>(value & 0xFF);
  return out;
}

constexpr unsigned kRef = 4;  // reference and offset size of the lists built here

std::string countedMarker(unsigned kind, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>((kind << 4) | count));
  return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + "\x12" + bigEndian(count, 4);
}
std::string ascii(std::string_view text) { return countedMarker(0x5, text.size()) + std::string(text); }
std::string utf16(std::u16string_view text) {
  std::string out = countedMarker(0x6, text.size());
  for (char16_t unit : text) out += bigEndian(unit, 2);
  return out;
}
std::string array(const std::vector<std::uint64_t>& refs) {
  std::string out = countedMarker(0xA, refs.size());
  for (auto ref : refs) out += bigEndian(ref, kRef);
  return out;
}
std::string dictionary(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
  std::string out = countedMarker(0xD, keys.size());
  for (auto ref : keys) out += bigEndian(ref, kRef);
  for (auto ref : values) out += bigEndian(ref, kRef);
  return out;
}

struct Binary {
  std::vector<std::string> objects;
  std::size_t moved = SIZE_MAX;  // the object whose offset table entry says `movedTo` instead
  std::uint64_t movedTo = 0;

  std::string bytes() const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
      offsets.push_back(out.size());
      out += object;
    }
    if (moved < offsets.size()) offsets[moved] = movedTo;
    const std::uint64_t table = out.size();
    for (auto offset : offsets) out += bigEndian(offset, kRef);
    out += std::string(6, '\0') + static_cast<char>(kRef) + static_cast<char>(kRef);
    return out + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
  }
};

// Object 0 is the root dictionary {CFBundleIdentifier: ..., Deep: object 4}; `deep` follows
// from object 4 on.
Binary withDeep(std::vector<std::string> deep) {
  Binary list{{dictionary({1, 3}, {2, 4}), ascii("CFBundleIdentifier"), ascii(kIdentifier), ascii("Deep")}};
  for (auto& object : deep) list.objects.push_back(std::move(object));
  return list;
}

// The binary counterpart of deepXml.
std::string deepBinary(std::size_t levels) {
  std::vector<std::string> arrays;
  for (std::size_t i = 0; i + 2 < levels; ++i) arrays.push_back(array({5 + i}));
  arrays.push_back(array({}));
  return withDeep(std::move(arrays)).bytes();
}

// `levels` arrays, each referring twice to the next: libplist builds 2^levels values from them.
std::string doubling(std::size_t levels) {
  std::vector<std::string> arrays;
  for (std::size_t i = 0; i < levels; ++i) arrays.push_back(array({5 + i, 5 + i}));
  arrays.push_back(array({}));
  return withDeep(std::move(arrays)).bytes();
}

// The dictionary's second key replaced by `key`.
std::string withKey(std::string key) {
  Binary list = withDeep({array({})});
  list.objects[3] = std::move(key);
  return list.bytes();
}

// Under "Deep", an array referring `times` times to one string of `size` bytes.
std::string sharedString(std::size_t size, std::size_t times) {
  return withDeep({array(std::vector<std::uint64_t>(times, 5)), ascii(std::string(size, 'x'))}).bytes();
}

struct Case {
  const char* name;
  std::string data;
  bool readable;  // within the bounds, and parses to the dictionary with the identifier
};

std::vector<Case> cases() {
  const std::size_t n = kMaxPlistNesting;
  const std::string ordinaryBinary = withDeep({array({})}).bytes();
  return {
      {"xml at the nesting bound", deepXml(n), true},
      {"xml one level deeper", deepXml(n + 1), false},
      {"xml 200,000 levels", deepXml(200'000), false},
      {"binary at the nesting bound", deepBinary(n), true},
      {"binary one level deeper", deepBinary(n + 1), false},
      {"binary 200,000 levels", deepBinary(200'000), false},
      {"xml without the <plist> element, at the bound", bare(deepXml(n)), true},
      {"xml without the <plist> element, one level deeper", bare(deepXml(n + 1)), false},
      {"markup inside comments is not counted", deepXml(3, "<!-- <array><array> -->"), true},
      {"closing tags in comments or instructions do not lower the count",
       deepXml(n + 1, "<!-- </array> --><?x </array> ?>"), false},
      {"CDATA in a string", deepXml(n - 1, "<string><![CDATA[a > b]]></string>"), true},
      {"attributes, quoted and not", deepXml(n, "", "<array a=\"1.0\" b='x' c=d>"), true},
      // libplist ends these tags at the '>' that another reader takes as quoted, or the reverse.
      {"'>' in double quotes", deepXml(2, "", "<array a=\">\">"), false},
      {"'/>' in single quotes", deepXml(2, "", "<array a='/>'>"), false},
      {"'>' after an odd double quote in single quotes", deepXml(2, "", "<array a='\"' b=\">\">"), false},
      {"markup in CDATA", deepXml(2, "<string><![CDATA[<array>]]></string>"), false},
      {"DOCTYPE with an internal subset", "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + deepXml(2), false},
      {"unknown declaration", deepXml(2, "<!ELEMENT x ANY>"), false},
      {"mismatched closing tag", "<plist><dict></array></dict></plist>", false},
      {"text before the markup", "{\"CFBundleIdentifier\": [[[]]]}", false},
      {"binary shared objects within the object bound", doubling(10), true},
      {"binary shared objects multiplying past it", doubling(40), false},
      {"binary string shared within the byte bound", sharedString(1 << 20, 30), true},
      {"binary string shared past it", sharedString(1 << 20, 40), false},
      {"binary key holding NUL", withKey(ascii(std::string("De\0ep", 5))), false},
      {"binary UTF-16 key holding NUL", withKey(utf16(std::u16string_view(u"De\0ep", 5))), false},
      {"binary UTF-16 key", withKey(utf16(u"D\u00e9ep")), true},
      {"binary key that is no string", withKey("\x10\x01"), false},
      {"binary cycle", withDeep({array({4})}).bytes(), false},
      {"binary cycle through the root", withDeep({array({0})}).bytes(), false},
      {"binary reference past the last object", withDeep({array({5})}).bytes(), false},
      {"binary offset into the offset table",
       Binary{withDeep({array({})}).objects, 4, ordinaryBinary.size() - 32 - 5 * kRef}.bytes(), false},
      {"binary offset inside the header", Binary{withDeep({array({})}).objects, 4, 3}.bytes(), false},
      {"binary count past the offset table", withDeep({countedMarker(0xA, 1'000'000) + bigEndian(4, kRef)}).bytes(),
       false},
      {"binary truncated trailer", ordinaryBinary.substr(0, ordinaryBinary.size() - 1), false},
      {"binary header only", "bplist00", false},
      {"ordinary binary", ordinaryBinary, true},
  };
}

TEST(PlistNestingTest, RefusesWhatLibplistCannotHandleAndReadsTheRest) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plistWithinBounds(c.data), c.readable);
    std::optional<InfoDictionary> info = parseInfoPlist(c.data);
    ASSERT_EQ(info.has_value(), c.readable);
    if (info) {
      EXPECT_EQ(info->at("CFBundleIdentifier"), InfoValue(std::string(kIdentifier)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// A signature's code directory and manifest are property lists taken from the bundle, which an
// ad-hoc signature does not protect: the same bounds hold before they are decoded.
TEST(PlistNestingTest, SignatureListsAreBoundedToo) {
  for (const std::string& hostile : {doubling(40), deepBinary(200000), deepXml(200000)}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(codesign::decodeCodeDirectory(hostile));
    EXPECT_FALSE(codesign::decodeManifest(hostile));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
