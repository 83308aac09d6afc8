#include "plovane/common/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "plovane/common/unique_fd.h"

namespace plovane {

Result<std::string> readWholeFile(const std::string& path) {
  return readWholeFile(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes,
                                  FollowLinks follow) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Error::system(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system(errno);
  if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::system(EINVAL);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return Error::system(EFBIG);

  std::string contents;
  if (st.st_size > 0) {
    // Sized from its status: one read of a byte more than the file holds comes back short at
    // its end, so a file read whole takes one read, not two. A file that grew or shrank
    // meanwhile goes on through the loop below.
    const auto expected = static_cast<std::size_t>(st.st_size);
    contents.resize(expected + 1);
    ssize_t n;
    do {
      n = ::read(fd.get(), contents.data(), contents.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::system(errno);
    contents.resize(static_cast<std::size_t>(n));
    if (contents.size() > maxBytes) return Error::system(EFBIG);
    if (contents.size() == expected) return contents;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - contents.size()) return Error::system(EFBIG);
    contents.append(buffer, static_cast<size_t>(n));
  }
  return contents;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".plovane-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 8 + 16;  // writer's process id, then random

// A name of fixed length in the target's folder: a target whose own name is near the file
// system's limit still gets a temporary name that fits.
std::string temporaryName() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char name[48];
  std::snprintf(name, sizeof name, ".plovane-%08x%016llx.tmp",
                static_cast<unsigned>(::getpid()), static_cast<unsigned long long>(generator()));
  return name;
}

// The writer's process id when `name` is one of our temporary names.
std::optional<pid_t> temporaryWriter(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryHexDigits + kTemporarySuffix.size() ||
      name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
      name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix)
    return std::nullopt;
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), kTemporaryHexDigits);
  if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  return static_cast<pid_t>(std::stoul(std::string(digits.substr(0, 8)), nullptr, 16));
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Error::system(errno);
  const std::size_t slash = path.rfind('/');
  return writeFileAtomicallyAt(folder.get(), slash == std::string::npos ? path : path.substr(slash + 1),
                               contents, mode);
}

Status writeFileAtomicallyAt(int folderFd, const std::string& name, std::string_view contents,
                             mode_t mode) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temporary = temporaryName();
    fd.reset(::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return Error::system(errno);
  }
  if (!fd.valid()) return Error::system(EEXIST);

  auto fail = [&](int err) {
    fd.reset();
    ::unlinkat(folderFd, temporary.c_str(), 0);
    return Status(Error::system(err));
  };
  // The umask may have narrowed the mode; set it exactly before the file becomes visible.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (Status written = writeAll(fd.get(), contents); !written) {
    int err = written.error().code.value();
    return fail(err ? err : EIO);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) return fail(errno);
  // The rename itself is only durable once the folder is.
  if (::fsync(folderFd) != 0) return Error::system(errno);
  return {};
}

void removeStaleTemporaries(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  // The listing takes a duplicate of its own, closed on exec; it is closed here when the
  // listing cannot take it.
  const int own = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<pid_t> writer = temporaryWriter(entry->d_name);
    // A writer that still runs may be about to rename its temporary into place.
    if (writer && ::kill(*writer, 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    struct stat info {};
    if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      ::unlinkat(fd.get(), name.c_str(), 0);
  }
}

}  // namespace plovane
