#include "plist_nesting.h"

#include <cstdint>
#include <vector>

namespace plovane::platform {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kBinaryTrailerBytes = 32;

// ---- XML ----------------------------------------------------------------------------------

// The element nesting of XML text, read so that no reading of it (libplist's included) finds
// more: comments, processing instructions, CDATA and the document type are skipped whole,
// tags end at their first '>', and each closing tag must close the element open at that point.
// The <plist> element around the whole is not counted as a level, being no value.
class XmlScan {
 public:
  explicit XmlScan(std::string_view text) : text_(text) {}

  bool withinBounds() {
    // Leading text that is not markup would be read by no parser of ours; refusing it keeps
    // other text forms that a later libplist may read (and nest without bound) away from it.
    std::size_t pos = text_.find_first_not_of(" \t\r\n");
    if (pos == npos || text_[pos] != '<') return false;
    while ((pos = text_.find('<', pos)) != npos) {
      pos = markupEnd(pos);
      if (pos == npos) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  bool startsAt(std::size_t pos, std::string_view prefix) const {
    return text_.substr(pos, prefix.size()) == prefix;
  }

  // Just past the end of `terminator` at or after `from`; npos when it never comes.
  std::size_t past(std::string_view terminator, std::size_t from) const {
    std::size_t at = text_.find(terminator, from);
    return at == npos ? npos : at + terminator.size();
  }

  // The markup that starts with the '<' at `pos`, counted: the position after it, or npos to
  // refuse the text.
  std::size_t markupEnd(std::size_t pos) {
    if (startsAt(pos, "<!--")) return past("-->", pos + 4);
    if (startsAt(pos, "<![CDATA[")) return cdataEnd(pos + 9);
    if (startsAt(pos, "<?")) return past("?>", pos + 2);
    if (startsAt(pos, "<!DOCTYPE")) return doctypeEnd(pos + 9);
    if (startsAt(pos, "<!")) return npos;  // other declarations have no place in a property list
    const bool closing = startsAt(pos, "</");
    const std::size_t nameStart = pos + (closing ? 2 : 1);
    const std::size_t nameEnd = text_.find_first_of(" \t\r\n/>", nameStart);
    if (nameEnd == npos || nameEnd == nameStart || !isNameStart(text_[nameStart])) return npos;
    const std::string_view name = text_.substr(nameStart, nameEnd - nameStart);
    const std::size_t close = tagClose(nameEnd);
    if (close == npos) return npos;
    if (closing) {
      if (open_.empty() || open_.back() != name) return npos;
      open_.pop_back();
    } else {
      // A <plist> around everything is the document, not a value.
      const std::size_t levels = open_.size() + 1 - (!open_.empty() && open_.front() == "plist");
      if (++elements_ > kMaxPlistObjects || levels > kMaxPlistNesting) return npos;
      if (text_[close - 1] != '/') open_.push_back(name);
    }
    return close + 1;
  }

  // The '>' that ends a tag or a document type. Readers differ in the quotes that hide a '>'
  // (libplist honours only double quotes), so unless every reading ends it at its first '>'
  // it is refused, as is a '<' inside it.
  std::size_t tagClose(std::size_t pos) const {
    const std::size_t close = text_.find('>', pos);
    if (close == npos) return npos;
    const std::string_view inside = text_.substr(pos, close - pos);
    if (inside.find('<') != npos) return npos;
    char quote = 0;
    std::size_t doubleQuotes = 0;
    for (char c : inside) {
      if (c == '"') ++doubleQuotes;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
    }
    return quote || doubleQuotes % 2 ? npos : close;
  }

  // After <!DOCTYPE: its end. An internal subset ('[') could declare entities that expand
  // into markup, so it is refused.
  std::size_t doctypeEnd(std::size_t pos) const {
    const std::size_t close = tagClose(pos);
    if (close == npos || text_.substr(pos, close - pos).find('[') != npos) return npos;
    return close + 1;
  }

  // After <![CDATA[: its end. libplist reads CDATA only inside text values; elsewhere another
  // reading might see markup in it, so markup in it is refused.
  std::size_t cdataEnd(std::size_t pos) const {
    const std::size_t end = past("]]>", pos);
    if (end == npos || text_.substr(pos, end - pos).find('<') != npos) return npos;
    return end;
  }

  static bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }

  std::string_view text_;
  std::vector<std::string_view> open_;  // names of the open elements, outermost first
  std::size_t elements_ = 0;
};

// ---- binary -------------------------------------------------------------------------------

// Hand-written because libplist offers no bound on depth or on the tree it expands: the walk
// follows every reference of arrays, sets and dictionaries as libplist would, with a stack of
// its own (one frame per level), so no input can make it recurse.
class BinaryWalk {
 public:
  explicit BinaryWalk(std::string_view data) : data_(data) {}

  bool withinBounds() {
    if (!readTrailer() || !visit(root_, 1, false)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.remaining == 0) {
        stack_.pop_back();
        continue;
      }
      const std::uint64_t ref = bigEndian(top.next, refSize_);
      const bool key = top.keys > 0;
      top.next += refSize_;
      --top.remaining;
      if (key) --top.keys;
      // `visit` may push a frame, so nothing of `top` is used after it.
      if (ref >= objectCount_ || !visit(ref, top.depth + 1, key)) return false;
    }
    return true;
  }

 private:
  static constexpr unsigned kData = 0x4, kAscii = 0x5, kUtf16 = 0x6;
  static constexpr unsigned kArray = 0xA, kDictionary = 0xD;  // and the sets between them

  struct Frame {
    std::uint64_t next;       // offset of the next reference
    std::uint64_t remaining;  // references left
    std::uint64_t keys;       // of them, dictionary keys still to come (they come first)
    std::size_t depth;        // of the container
  };

  std::uint64_t bigEndian(std::uint64_t at, unsigned width) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value = (value << 8) | static_cast<unsigned char>(data_[at + i]);
    return value;
  }

  // The last 32 bytes: 6 unused, offset size, reference size, object count, root object,
  // offset of the offset table. Every object and the table lie between the header and it.
  bool readTrailer() {
    if (data_.size() < kBinaryMagic.size() + kBinaryTrailerBytes) return false;
    trailer_ = data_.size() - kBinaryTrailerBytes;
    offsetSize_ = static_cast<unsigned char>(data_[trailer_ + 6]);
    refSize_ = static_cast<unsigned char>(data_[trailer_ + 7]);
    objectCount_ = bigEndian(trailer_ + 8, 8);
    root_ = bigEndian(trailer_ + 16, 8);
    table_ = bigEndian(trailer_ + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (objectCount_ == 0 || root_ >= objectCount_) return false;
    if (table_ < kBinaryMagic.size() || table_ > trailer_) return false;
    return objectCount_ <= (trailer_ - table_) / offsetSize_;
  }

  // The count in the marker at `offset` (or in the integer object after it, when the marker
  // says 15) and where the contents start.
  bool countAt(std::uint64_t offset, std::uint64_t& count, std::uint64_t& contents) const {
    contents = offset + 1;
    count = static_cast<unsigned char>(data_[offset]) & 0x0F;
    if (count != 0x0F) return true;
    if (contents >= table_) return false;
    const auto intMarker = static_cast<unsigned char>(data_[contents]);
    const unsigned width = 1u << (intMarker & 0x0F);
    if ((intMarker >> 4) != 0x1 || width > 8 || table_ - contents - 1 < width) return false;
    count = bigEndian(contents + 1, width);
    contents += 1 + width;
    return true;
  }

  // Counts the object `index` at `depth` and, for a container, pushes its references.
  bool visit(std::uint64_t index, std::size_t depth, bool key) {
    if (++visits_ > kMaxPlistObjects) return false;
    const std::uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
    if (offset < kBinaryMagic.size() || offset >= table_) return false;
    const unsigned kind = static_cast<unsigned char>(data_[offset]) >> 4;
    const bool sized = kind == kData || kind == kAscii || kind == kUtf16;
    const bool refers = kind >= kArray && kind <= kDictionary;
    if (key && kind != kAscii && kind != kUtf16) return false;
    if (!sized && !refers) return true;
    std::uint64_t count = 0, contents = 0;
    if (!countAt(offset, count, contents)) return false;
    if (sized) {
      const unsigned unit = kind == kUtf16 ? 2 : 1;
      if (count > (table_ - contents) / unit) return false;
      bytes_ += count * unit;
      return bytes_ <= kMaxPlistBytes && (!key || !holdsNul(contents, count, unit));
    }
    const std::uint64_t perEntry = kind == kDictionary ? 2 : 1;  // keys, then values
    if (count > (table_ - contents) / refSize_ / perEntry) return false;
    if (count == 0) return true;
    if (depth + 1 > kMaxPlistNesting) return false;
    stack_.push_back({contents, count * perEntry, kind == kDictionary ? count : 0, depth});
    return true;
  }

  // libplist hands a key back as a C string and aborts when its length disagrees with the
  // stored one, so a key holding a NUL character would end the process that reads it.
  bool holdsNul(std::uint64_t at, std::uint64_t count, unsigned unit) const {
    for (std::uint64_t i = 0; i < count; ++i)
      if (bigEndian(at + i * unit, unit) == 0) return true;
    return false;
  }

  std::string_view data_;
  std::uint64_t trailer_ = 0, objectCount_ = 0, root_ = 0, table_ = 0;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::size_t visits_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

bool plistWithinBounds(std::string_view data) {
  if (data.substr(0, kBinaryMagic.size()) == kBinaryMagic) return BinaryWalk(data).withinBounds();
  return XmlScan(data).withinBounds();
}

}  // namespace plovane::platform
