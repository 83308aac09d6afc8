/*
 * Looks for a way in which a user other than root and the caller could change what a path leads
 * to, and answers with the reason found, or nullopt when there was none. whyOthersCouldChange
 * follows a path from "/" as the system would, links included, and has whyUntrusted judge the
 * owner and mode of the entries it meets. whyRootMustNotWrite uses that walk for the existing part
 * of the root's path, then goes on below it, where links are refused. A failed lookup is a reason
 * too, except for folders still to be made.
 */
#include "plovane/manifest/path_trust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <vector>

namespace plovane::manifest {

namespace {

// As the system's own path resolution gives up.
constexpr int kMaxLinks = 40;

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// Under root both tests come down to uid 0, so what an ordinary user owns is refused there.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Why `info` (of `path`) could be changed by another user, or nothing.
std::optional<std::string> whyUntrusted(const std::string& path, const struct stat& info) {
  if (!trustedOwner(info.st_uid)) return path + " is owned by " + userName(info.st_uid);
  // Tested ahead of the mode because Linux shows links as 0777, which would read as writable by
  // every user.
  if (S_ISLNK(info.st_mode)) return std::nullopt;  // a link's target cannot be changed, only the link replaced
  // True for a sticky folder such as /tmp (1777): users cannot remove or rename each other's
  // entries there, so its write bits are passed over and the entry inside is judged by its own
  // owner and mode.
  const bool othersMayReplaceEntries = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & S_IWOTH) != 0 && !othersMayReplaceEntries) return path + " is writable by every user";
  if ((info.st_mode & S_IWGRP) != 0 && !othersMayReplaceEntries) return path + " is writable by its group";
  return std::nullopt;
}

std::deque<std::string> partsOf(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string lookFailure(const std::string& path, int error) {
  return "cannot look at " + path + ": " + std::generic_category().message(error);
}

}  // namespace

std::optional<std::string> whyOthersCouldChange(const std::string& path) {
  struct stat info {};
  if (::lstat("/", &info) != 0) return lookFailure("/", errno);
  if (std::optional<std::string> why = whyUntrusted("/", info)) return why;
  std::string current = "/";
  std::deque<std::string> left = partsOf(path);
  int links = 0;
  while (!left.empty()) {
    const std::string part = std::move(left.front());
    left.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Links met so far have been replaced by their targets, so cutting off the last name gives
      // the real parent.
      current = parentOf(current);
      continue;
    }
    const std::string next = join(current, part);
    if (::lstat(next.c_str(), &info) != 0) return lookFailure(next, errno);
    if (std::optional<std::string> why = whyUntrusted(next, info)) return why;
    if (!S_ISLNK(info.st_mode)) {
      current = next;
      continue;
    }
    // Counted over the whole walk, so two links that name each other end here, at the 41st.
    if (++links > kMaxLinks) return "too many links on the way to " + path;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return lookFailure(next, errno);
    // readlink cuts a long target off silently, so a full buffer may hold just a part of it.
    if (static_cast<std::size_t>(n) >= target.size()) return next + " is a link too long to follow";
    const std::string to(target.data(), static_cast<std::size_t>(n));
    std::deque<std::string> spliced = partsOf(to);
    // The target goes before what is left: at /opt/a/b with a linking to ../srv, [b] becomes [..,
    // srv, b], and `current`, still /opt, leads on to /srv/b.
    left.insert(left.begin(), spliced.begin(), spliced.end());
    if (!to.empty() && to.front() == '/') current = "/";
  }
  return std::nullopt;
}

std::optional<std::string> whyRootMustNotWrite(const std::string& root, const std::string& folder) {
  // What does not exist yet is made by root; the walk starts at what does.
  std::string existing = root;
  struct stat info {};
  while (::lstat(existing.c_str(), &info) != 0 && errno == ENOENT && existing != "/") existing = parentOf(existing);
  if (std::optional<std::string> why = whyOthersCouldChange(existing)) return why;
  std::string current = existing;
  // Relies on `folder` beginning with `root`. With root /etc/x absent and folder /etc/x/y,
  // `existing` is /etc and the parts walked are x and y.
  for (const std::string& part : partsOf(folder.substr(std::min(existing.size(), folder.size())))) {
    current = join(current, part);
    if (::lstat(current.c_str(), &info) != 0) {
      // Nothing can exist below a missing folder, so there is no more to judge.
      if (errno == ENOENT) return std::nullopt;
      return lookFailure(current, errno);
    }
    if (S_ISLNK(info.st_mode)) return current + " is a link";
    if (!S_ISDIR(info.st_mode)) return current + " is not a folder";
    if (std::optional<std::string> why = whyUntrusted(current, info)) return why;
  }
  return std::nullopt;
}

}  // namespace plovane::manifest
