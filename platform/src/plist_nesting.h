#pragma once
// Bounds on a property list's shape, checked before libplist sees it: libplist parses, walks
// and frees nested containers by recursion and expands a binary list's shared objects into a
// tree, so a deep or self-multiplying list from a bundle that anyone could have placed would
// exhaust the stack or the memory of whatever opens it.

#include <cstddef>
#include <string_view>

namespace plovane::platform {

// Containers nested in one another, the top value counting as one and a value inside the
// innermost container as one more. Real Info.plists nest 4 to 6.
inline constexpr std::size_t kMaxPlistNesting = 256;
// Values in the tree that libplist would build (a binary list's object referenced twice is two).
inline constexpr std::size_t kMaxPlistObjects = std::size_t{1} << 18;
// Bytes of the strings and data in that tree, likewise: shared, a large string would be copied
// at every reference. (XML shares nothing, so its tree holds fewer bytes than its text.)
inline constexpr std::size_t kMaxPlistBytes = std::size_t{32} << 20;

// Whether `data`, in binary ("bplist00") or XML form, stays within these bounds. Anything whose
// shape cannot be told for sure is refused: XML with an internal DTD subset, an unknown markup
// declaration or a stray '<'; text that is neither binary nor starts with '<'; a binary list
// with an out-of-range offset, reference or count, a damaged trailer, or a dictionary key that
// is not a string or holds a NUL character (libplist aborts on it). A reference cycle nests
// without end and is refused by the nesting bound.
bool plistWithinBounds(std::string_view data);

}  // namespace plovane::platform
