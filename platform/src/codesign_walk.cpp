/*
 * Walks a bundle's tree to find what a signature must cover, and checks properties of the tree
 * that a content hash does not capture. listBundle turns the tree into a sorted list and asks
 * isNestedCodePath where to stop, so that a nested bundle becomes one entry; nestedSignatureDigest
 * gives the value that stands for it. The mode check and the link check do their own reading and
 * share no state with the listing.
 */
#include "codesign_walk.h"

#include <algorithm>
#include <array>
#include <deque>
#include <system_error>

#include "codesign_format.h"
#include "plovane/common/entry_type.h"
#include "plovane/common/file_io.h"

namespace plovane::platform::codesign {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kNestedCodeFolders = {
    "Contents/Frameworks", "Contents/PlugIns",          "Contents/XPCServices",
    "Contents/Helpers",    "Contents/Library/LoginItems", "Contents/Extensions"};
constexpr std::array<std::string_view, 6> kBundleExtensions = {".app",    ".appex", ".framework",
                                                               ".bundle", ".plugin", ".xpc"};
// Bounds the links followed in one symlinkStaysInside call, so links that point at each other end
// in a refusal and not in an endless loop.
constexpr int kMaxLinkHops = 40;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Empty parts are skipped, so "a//b/" gives a and b.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool isNestedCodePath(std::string_view parent, std::string_view name) {
  return std::find(kNestedCodeFolders.begin(), kNestedCodeFolders.end(), parent) !=
             kNestedCodeFolders.end() &&
         std::any_of(kBundleExtensions.begin(), kBundleExtensions.end(),
                     [&](std::string_view extension) { return endsWith(name, extension); });
}

Result<Digest> nestedSignatureDigest(const fs::path& bundle) {
  const fs::path folder = bundle / kSignatureFolder;
  auto directory = readWholeFile((folder / kCodeDirectoryName).string(), kMaxCodeDirectorySize,
                                 FollowLinks::no);
  if (!directory) return Error::fixed("nested code is not signed");
  std::string signature;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / kSignatureName, ec))) {
    auto bytes = readWholeFile((folder / kSignatureName).string(), kMaxSignatureSize,
                               FollowLinks::no);
    if (!bytes) return Error::fixed("nested signature is unreadable");
    signature = std::move(*bytes);
  }
  std::string sealed;
  sealed.reserve(8 + directory->size() + signature.size());
  // A directory of 300 bytes (0x12c) gives 2c 01 and six zero bytes. The length fixes where the
  // directory ends; without it, moving bytes from the directory's end to the signature's start
  // would give the same digest.
  for (int i = 0; i < 8; ++i) sealed.push_back(static_cast<char>((directory->size() >> (8 * i)) & 0xff));
  sealed += *directory;
  sealed += signature;
  return sha256(sealed);
}

Result<std::vector<BundleEntry>> listBundle(const fs::path& root) {
  std::vector<BundleEntry> entries;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    bool inSignature = folder == kSignatureFolder;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? root : root / folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string path = folder.empty() ? name : folder + "/" + name;
      const fs::file_type type = entryType(*it, ec);
      if (ec) break;
      if (inSignature) {
        entries.push_back({std::move(path), BundleEntry::Kind::signatureFile});
      } else if (type == fs::file_type::symlink) {
        entries.push_back({std::move(path), BundleEntry::Kind::symlink});
      } else if (type == fs::file_type::regular) {
        entries.push_back({std::move(path), BundleEntry::Kind::file});
      } else if (type == fs::file_type::directory) {
        if (isNestedCodePath(folder, name)) {
          entries.push_back({std::move(path), BundleEntry::Kind::nested});
        } else {
          pending.push_back(std::move(path));
        }
      } else {
        entries.push_back({std::move(path), BundleEntry::Kind::unsupported});
      }
    }
    // A failed open, step or type query leaves the loop with ec set. A partial list must not pass
    // for a complete one, as signing would then leave files out.
    if (ec) return Error::fixed("cannot list the bundle: " + (folder.empty() ? "." : folder));
  }
  std::sort(entries.begin(), entries.end(),
            [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  return entries;
}

std::optional<std::string> firstUnsafeMode(const fs::path& root) {
  // A file of mode 0664 passes, while 0666 and 04755 are reported. For a folder only the write bit
  // for others counts, so a setgid folder passes.
  auto unsafe = [](const fs::file_status& status) {
    const auto perms = status.permissions();
    const bool anyoneWrites = (perms & fs::perms::others_write) != fs::perms::none;
    if (fs::is_directory(status)) return anyoneWrites;
    if (fs::is_symlink(status)) return false;
    return anyoneWrites || (perms & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none;
  };
  std::error_code ec;
  if (unsafe(fs::symlink_status(root, ec)) || ec) return std::string(".");
  // Iterative, so a deep tree costs heap rather than stack.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(folder.empty() ? root : root / folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string path = (folder.empty() ? "" : folder + "/") + it->path().filename().string();
      fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      if (unsafe(status)) return path;
      // Nested bundles are entered here too, unlike in listBundle. Links to folders are not, since
      // the status is that of the link itself.
      if (fs::is_directory(status)) pending.push_back(std::move(path));
    }
    // A folder that cannot be read is reported like an unsafe one, so an empty result means that
    // the walk reached its end.
    if (ec) return folder.empty() ? std::string(".") : folder;
  }
  return std::nullopt;
}

// The folders in linkPath are taken to be real directories, as they are in the paths from
// listBundle, whose walk does not enter links.
bool symlinkStaysInside(const fs::path& root, const std::string& linkPath) {
  // Resolve component by component against the real tree, so that a link reached on the way
  // (a/../.. through a link "a") is followed as the system would follow it.
  std::vector<std::string> resolved = splitPath(linkPath);
  if (resolved.empty()) return false;
  resolved.pop_back();  // the link itself; its target is relative to its folder
  std::deque<std::string> pending;
  int hops = 0;

  auto expandLink = [&](const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec || target.empty() || target.is_absolute() || ++hops > kMaxLinkHops) return false;
    auto parts = splitPath(target.string());
    // The target's parts go in front of those still waiting, since they have to be resolved before
    // the rest of the path.
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!expandLink(root / linkPath)) return false;

  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // For a link Contents/a with target "../../x", resolved starts as Contents, the first ".."
      // empties it and the second fails here, even if a longer target would lead back in.
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(part));
    fs::path current = root;
    for (const auto& component : resolved) current /= component;
    std::error_code ec;
    // A component that does not exist is no link and stays in place, so a dangling link passes if
    // its path remains inside.
    if (fs::is_symlink(fs::symlink_status(current, ec))) {
      resolved.pop_back();
      if (!expandLink(current)) return false;
    }
  }
  return true;
}

}  // namespace plovane::platform::codesign
