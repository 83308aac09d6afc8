/*
 * Converts code directories, resource manifests and executable trailers to their stored bytes and
 * back. The first two are XML property lists built with libplist; the trailer is a fixed binary
 * record. Decoders check version, node types and digest sizes and give an error or nothing instead
 * of a partial value. They judge form alone: comparing hashes with real files and checking
 * signatures is left to the caller.
 */
#include "codesign_format.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "plist_nesting.h"
#include "plist_ptr.h"
#include "plovane/common/utf8.h"

namespace plovane::platform::codesign {

namespace {

constexpr std::uint64_t kFormatVersion = 1;

// libplist allocates the XML text, so it is released with the library's own function.
struct XmlDeleter {
  void operator()(char* text) const { plist_to_xml_free(text); }
};

plist_t dataNode(const Digest& digest) {
  return plist_new_data(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string toXml(plist_t root) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &raw, &length);
  std::unique_ptr<char, XmlDeleter> xml(raw);
  return xml ? std::string(xml.get(), length) : std::string();
}

// Gives the parsed tree only when its root is a dictionary, and null for empty, oversized or
// unparsable input. The size limit keeps the cast to libplist's 32-bit length from cutting the
// value short.
PlistPtr parseDictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  // The bytes come from the bundle, unprotected for an ad-hoc signature: bounded before libplist.
  if (!plistWithinBounds(bytes)) return nullptr;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) return nullptr;
  return root;
}

// A missing key and a value of the wrong type both give nothing, here and in the two readers
// below, so decoders treat them alike. The text belongs to the node and is copied out, so the
// result outlives the tree.
std::optional<std::string> stringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> uintItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

std::optional<Digest> digestItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  uint64_t length = 0;
  const char* data = plist_get_data_ptr(node, &length);
  Digest digest{};
  // The exact length is required before the copy: shorter data would be read past its end, and
  // longer data would be cut off silently.
  if (!data || length != digest.size()) return std::nullopt;
  std::memcpy(digest.data(), data, digest.size());
  return digest;
}

// Writes the lowest byte first whatever the host's byte order: 258 is 0x0102 and becomes 02 01
// followed by six zero bytes.
void putLittleEndian(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Starts from the highest byte at index 7 and shifts it up, so 02 01 00 … gives 1 * 256 + 2 = 258.
// The view must hold at least eight bytes. The unsigned cast keeps bytes from 0x80 up from being
// sign-extended into the higher bits.
std::uint64_t getLittleEndian(std::string_view in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

std::string encodeCodeDirectory(const CodeDirectory& directory) {
  PlistPtr root(plist_new_dict());
  plist_t dict = root.get();
  // Each new node passes to the dictionary that it is set in, so root frees the whole tree and no
  // node is freed separately.
  plist_dict_set_item(dict, "Version", plist_new_uint(kFormatVersion));
  plist_dict_set_item(dict, "HashType", plist_new_string("sha256"));
  plist_dict_set_item(dict, "Identifier", plist_new_string(directory.identifier.c_str()));
  if (directory.kind == CodeDirectory::Kind::bundle) {
    plist_dict_set_item(dict, "Kind", plist_new_string("bundle"));
    plist_dict_set_item(dict, "InfoPlistHash", dataNode(directory.infoPlistHash));
    plist_dict_set_item(dict, "ResourcesHash", dataNode(directory.resourcesHash));
    if (directory.mainExecutable) {
      plist_dict_set_item(dict, "MainExecutable", plist_new_string(directory.mainExecutable->c_str()));
      plist_dict_set_item(dict, "MainExecutableHash", dataNode(directory.mainExecutableHash));
    }
  } else {
    plist_dict_set_item(dict, "Kind", plist_new_string("executable"));
    plist_dict_set_item(dict, "CodeLimit", plist_new_uint(directory.codeLimit));
    plist_dict_set_item(dict, "CodeHash", dataNode(directory.codeHash));
  }
  return toXml(dict);
}

Result<CodeDirectory> decodeCodeDirectory(std::string_view bytes) {
  const Error malformed = Error::fixed("code directory is malformed");
  PlistPtr root = parseDictionary(bytes);
  if (!root) return malformed;
  plist_t dict = root.get();
  // The readers return optionals, and an empty optional differs from any value, so a missing key
  // is refused by the same comparison as a wrong one.
  if (uintItem(dict, "Version") != kFormatVersion || stringItem(dict, "HashType") != "sha256") {
    return malformed;
  }
  auto identifier = stringItem(dict, "Identifier");
  auto kind = stringItem(dict, "Kind");
  if (!identifier || identifier->empty() || !kind) return malformed;

  CodeDirectory directory;
  directory.identifier = std::move(*identifier);
  if (*kind == "bundle") {
    directory.kind = CodeDirectory::Kind::bundle;
    auto info = digestItem(dict, "InfoPlistHash");
    auto resources = digestItem(dict, "ResourcesHash");
    if (!info || !resources) return malformed;
    directory.infoPlistHash = *info;
    directory.resourcesHash = *resources;
    auto executable = stringItem(dict, "MainExecutable");
    auto executableHash = digestItem(dict, "MainExecutableHash");
    // The main executable's path and its hash come as a pair: both absent is a valid bundle, while
    // one without the other is refused.
    if (executable.has_value() != executableHash.has_value()) return malformed;
    if (executable) {
      directory.mainExecutable = std::move(*executable);
      directory.mainExecutableHash = *executableHash;
    }
  } else if (*kind == "executable") {
    directory.kind = CodeDirectory::Kind::executable;
    auto limit = uintItem(dict, "CodeLimit");
    auto hash = digestItem(dict, "CodeHash");
    if (!limit || !hash) return malformed;
    directory.codeLimit = *limit;
    directory.codeHash = *hash;
  } else {
    return malformed;
  }
  return directory;
}

std::string encodeManifest(const Manifest& manifest) {
  PlistPtr root(plist_new_dict());
  plist_t files = plist_new_dict();
  // The map iterates in sorted path order, so equal manifests add their entries in the same order.
  for (const auto& [path, seal] : manifest) {
    plist_t entry = plist_new_dict();
    switch (seal.kind) {
      case Seal::Kind::file:
        plist_dict_set_item(entry, "Hash", dataNode(seal.hash));
        break;
      case Seal::Kind::symlink:
        plist_dict_set_item(entry, "Symlink", plist_new_string(seal.target.c_str()));
        break;
      case Seal::Kind::nested:
        plist_dict_set_item(entry, "NestedCode", dataNode(seal.hash));
        break;
    }
    plist_dict_set_item(files, path.c_str(), entry);
  }
  plist_dict_set_item(root.get(), "Version", plist_new_uint(kFormatVersion));
  // Until this call the files dictionary stands alone; from here on root owns it together with its
  // entries.
  plist_dict_set_item(root.get(), "Files", files);
  return toXml(root.get());
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  const Error malformed = Error::fixed("resource manifest is malformed");
  PlistPtr root = parseDictionary(bytes);
  if (!root || uintItem(root.get(), "Version") != kFormatVersion) return malformed;
  plist_t files = plist_dict_get_item(root.get(), "Files");
  if (!files || plist_get_node_type(files) != PLIST_DICT) return malformed;

  Manifest manifest;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(files, &iterator);
  if (!iterator) return manifest;
  // The iterator and each returned key are heap memory that the caller must free, and the owners
  // do so on the early returns too. The entries stay part of the tree.
  std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
  for (;;) {
    char* rawKey = nullptr;
    plist_t entry = nullptr;
    plist_dict_next_item(files, iterator, &rawKey, &entry);
    if (!rawKey) break;
    std::unique_ptr<char, decltype(&std::free)> key(rawKey, &std::free);
    // Exactly one item per entry means that a path cannot carry two seals, say a hash and a link
    // target, of which the chain below would silently pick the first.
    if (!entry || plist_get_node_type(entry) != PLIST_DICT || plist_dict_get_size(entry) != 1) {
      return malformed;
    }
    Seal seal;
    if (auto hash = digestItem(entry, "Hash")) {
      seal.kind = Seal::Kind::file;
      seal.hash = *hash;
    } else if (auto target = stringItem(entry, "Symlink")) {
      seal.kind = Seal::Kind::symlink;
      seal.target = std::move(*target);
    } else if (auto nested = digestItem(entry, "NestedCode")) {
      seal.kind = Seal::Kind::nested;
      seal.hash = *nested;
    } else {
      return malformed;
    }
    // emplace reports false when the path is already present, so a repeated path fails the whole
    // manifest instead of one seal hiding the other.
    if (!manifest.emplace(key.get(), std::move(seal)).second) return malformed;
  }
  return manifest;
}

// Three 8-byte numbers fill offsets 0 to 23 and the 8-byte magic follows at 24, 32 bytes in all.
// decodeTrailer relies on these offsets, so both must change together.
std::string encodeTrailer(const Trailer& trailer) {
  std::string out;
  putLittleEndian(out, trailer.codeLimit);
  putLittleEndian(out, trailer.signatureLength);
  putLittleEndian(out, trailer.codeDirectoryLength);
  out.append(Trailer::kMagic);
  return out;
}

std::optional<Trailer> decodeTrailer(std::string_view bytes, std::uint64_t fileSize) {
  // The size is tested first because substr throws when its start lies beyond the end of the view.
  if (bytes.size() != Trailer::kSize || bytes.substr(24) != Trailer::kMagic) return std::nullopt;
  Trailer trailer;
  trailer.codeLimit = getLittleEndian(bytes.substr(0, 8));
  trailer.signatureLength = getLittleEndian(bytes.substr(8, 8));
  trailer.codeDirectoryLength = getLittleEndian(bytes.substr(16, 8));
  // A signature length of 0 passes, as an ad-hoc signature has none, but a code directory must
  // exist. Capping both lengths before they are added also keeps the sum below from overflowing.
  if (trailer.signatureLength > kMaxSignatureSize || trailer.codeDirectoryLength == 0 ||
      trailer.codeDirectoryLength > kMaxCodeDirectorySize || fileSize < Trailer::kSize) {
    return std::nullopt;
  }
  // The parts must fill the file exactly. With a signature of 2000 bytes and a directory of 500,
  // tail is 2532, so a file of 10000 bytes needs a code limit of 7468. Testing fileSize against
  // tail first keeps the subtraction from wrapping around.
  std::uint64_t tail = trailer.signatureLength + trailer.codeDirectoryLength + Trailer::kSize;
  if (fileSize < tail || trailer.codeLimit != fileSize - tail) return std::nullopt;
  return trailer;
}

// Steps by whole decoded characters, so a malformed sequence anywhere refuses the name. Names are
// written to the property list as C strings, where a NUL would cut them short; it falls under the
// 0x20 test. An empty name passes.
bool isSealableName(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char c = decodeUtf8(name, i);
    if (!c.valid || c.codePoint < 0x20 || c.codePoint == 0x7f) return false;
    i += c.length;
  }
  return true;
}

}  // namespace plovane::platform::codesign
