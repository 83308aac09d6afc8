/*
 * Converts a bundle's Contents/Info.plist into a dictionary of typed values and back with
 * libplist, and relates bundle paths to executable paths. Opening a bundle reads, bounds and
 * parses the file once; later lookups answer from that stored copy without going back to the disk.
 * Values other than text, unsigned integers, reals and booleans survive only as a placeholder, so
 * a parsed dictionary written back does not keep its arrays or nested dictionaries. The rules from
 * bundle to executable and back work on path names alone and check nothing on disk.
 */
#include "plovane/platform/bundle.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "plovane/common/file_io.h"
#include "plist_nesting.h"
#include "plist_ptr.h"

namespace plovane::platform {

namespace fs = std::filesystem;

namespace {

// An Info.plist is a few KiB; anything past this is not a bundle description worth reading.
constexpr std::size_t kMaxInfoPlistBytes = 4 * 1024 * 1024;

InfoValue toInfoValue(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      // The characters still belong to the node, so they are copied out, by the reported length,
      // before the tree is freed.
      const char* text = plist_get_string_ptr(node, &length);
      return std::string(text ? text : "", static_cast<size_t>(length));
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    default:
      return InfoOther{};
  }
}

// Returns a new node that the caller must free or hand to a container. The placeholder for other
// kinds becomes an empty array, whatever it stood for when parsed.
plist_t toPlistNode(const InfoValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return plist_new_string(s->c_str());
  if (auto* u = std::get_if<std::uint64_t>(&value)) return plist_new_uint(*u);
  if (auto* d = std::get_if<double>(&value)) return plist_new_real(*d);
  if (auto* b = std::get_if<bool>(&value)) return plist_new_bool(*b ? 1 : 0);
  return plist_new_array();
}

}  // namespace

std::optional<InfoDictionary> parseInfoPlist(std::string_view data) {
  // libplist takes a 32-bit length; this bound keeps the cast below from cutting the size short.
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // libplist recurses per level when parsing, walking and freeing: bound the shape first.
  if (!plistWithinBounds(data)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  // The owner takes the tree before its type is looked at, so a root that is no dictionary is
  // freed on the early return. A failed parse shows as a null root.
  PlistPtr root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

  InfoDictionary info;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(raw, &iterator);
  if (!iterator) return info;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw, iterator, &key, &value);
    // A null key is how libplist marks the end of the dictionary.
    if (!key) break;
    info.insert_or_assign(std::string(key), toInfoValue(value));
    // The key was allocated for the caller, while the value still belongs to the tree and must not
    // be freed here.
    std::free(key);
  }
  std::free(iterator);
  return info;
}

// Nothing is returned only when the path is no directory. A missing, oversized or malformed
// Info.plist still gives a bundle, with an empty dictionary, so its lookups find nothing.
std::optional<Bundle> Bundle::open(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return std::nullopt;
  InfoDictionary info;
  // Only a regular file is read, within the cap: the open never waits on a FIFO, and a device
  // (a link to /dev/zero, say) is refused before any byte is read.
  if (auto text = readWholeFile((path / "Contents" / "Info.plist").string(), kMaxInfoPlistBytes)) {
    if (auto parsed = parseInfoPlist(*text)) info = std::move(*parsed);
  }
  return Bundle(path, std::move(info));
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto value = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!value) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*value)) return *s;
  return std::nullopt;
}

std::optional<InfoValue> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> Bundle::executablePath() const {
  auto value = objectForInfoDictionaryKey("CFBundleExecutable");
  auto* name = value ? std::get_if<std::string>(&*value) : nullptr;
  if (!name || name->empty()) return std::nullopt;
  return path_ / "Contents" / "MacOS" / *name;
}

// /Apps/X.app/Contents/MacOS/x gives /Apps/X.app. /Contents/MacOS/x gives nothing, since the
// bundle would be the root folder, and so does the relative Contents/MacOS/x, whose bundle part is
// empty.
std::optional<fs::path> bundleEnclosingExecutable(const fs::path& executable) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  fs::path bundle = contents.parent_path();
  if (bundle.empty() || bundle == bundle.root_path()) return std::nullopt;
  return bundle;
}

Status writeInfoPlist(const fs::path& bundle, const InfoDictionary& info, PlistFormat format) {
  std::error_code ec;
  fs::create_directories(bundle / "Contents", ec);
  if (ec) return Error::system(ec);
  PlistPtr root(plist_new_dict());
  for (const auto& [key, value] : info) {
    // The dictionary takes ownership of each new node, so freeing the root frees them all.
    plist_dict_set_item(static_cast<plist_t>(root.get()), key.c_str(), toPlistNode(value));
  }
  char* data = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::xml) {
    plist_to_xml(static_cast<plist_t>(root.get()), &data, &length);
  } else {
    plist_to_bin(static_cast<plist_t>(root.get()), &data, &length);
  }
  if (!data) return Error::fixed("cannot serialise Info.plist");
  std::string text(data, length);
  // Each serialiser's buffer goes back through its own release function, after the text has been
  // copied.
  if (format == PlistFormat::xml) {
    plist_to_xml_free(data);
  } else {
    plist_to_bin_free(data);
  }
  return writeFileAtomically((bundle / "Contents" / "Info.plist").string(), text, 0644);
}

}  // namespace plovane::platform
