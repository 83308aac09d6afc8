#pragma once
// Ownership of libplist nodes, shared by the stand-ins that read property lists.

#include <plist/plist.h>

#include <memory>

namespace plovane::platform {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace plovane::platform
