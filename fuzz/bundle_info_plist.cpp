// Feeds one Info.plist to the bundle's parser. What the shape check refuses never parses; what
// it lets through, libplist builds into a tree that is walked here (with a stack of its own)
// to confirm that it nests, counts and weighs no more than the check promised.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "plist_nesting.h"
#include "plist_ptr.h"
#include "plovane/platform/bundle.h"

namespace {

using namespace plovane::platform;

struct Shape {
  std::size_t deepest = 0;  // the root being 1
  std::size_t values = 0;   // keys counted as values
  std::size_t bytes = 0;    // of strings, keys and data
};

Shape shapeOf(plist_t root) {
  Shape shape;
  auto& [deepest, values, bytes] = shape;
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    ++values;
    if (depth > deepest) deepest = depth;
    uint64_t length = 0;
    if (plist_get_node_type(node) == PLIST_STRING) {
      plist_get_string_ptr(node, &length);
    } else if (plist_get_node_type(node) == PLIST_DATA) {
      plist_get_data_ptr(node, &length);
    }
    bytes += length;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
        pending.emplace_back(plist_array_get_item(node, i), depth + 1);
    } else if (plist_get_node_type(node) == PLIST_DICT) {
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        if (!key) break;
        bytes += std::strlen(key);
        std::free(key);
        ++values;
        if (depth + 1 > deepest) deepest = depth + 1;
        pending.emplace_back(value, depth + 1);
      }
      std::free(iterator);
    }
  }
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool within = plistWithinBounds(text);
  const auto info = parseInfoPlist(text);
  if (!within) {
    if (info) std::abort();
    return 0;
  }
  plist_t raw = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
  PlistPtr root(raw);
  if (!root) return 0;
  const Shape shape = shapeOf(raw);
  // Stored UTF-16 (2 bytes a character) takes up to 3 bytes as UTF-8.
  if (shape.deepest > kMaxPlistNesting || shape.values > kMaxPlistObjects ||
      shape.bytes > kMaxPlistBytes / 2 * 3)
    std::abort();
  return 0;
}
