#include "plovane/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

#include "plovane/common/unique_fd.h"

namespace plovane {

Result<std::string> readWholeFile(const std::string& path) {
  return readWholeFile(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::system(errno);
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    if (contents.size() > maxBytes) return Error::system(EFBIG);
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

std::string temporarySibling(const std::string& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx",
                static_cast<unsigned long long>(generator()));
  return path + suffix;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temporary = temporarySibling(path);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return Error::system(errno);
  }
  if (!fd.valid()) return Error::system(EEXIST);

  auto fail = [&](int err) {
    fd.reset();
    ::unlink(temporary.c_str());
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
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace plovane
