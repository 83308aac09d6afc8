/*
 * Finds, reads and judges ipc.json by the host's rules, and keeps the outcome of each stage in a
 * HostView. hostView stops at the first stage that fails and puts the reason in rejection, so the
 * descriptor is set only when rejection is empty. The read depends on the effective user, with
 * root taking a stricter path than others.
 */
#include "plovane/host/diagnosis/host_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "plovane/common/file_io.h"
#include "plovane/common/text.h"
#include "plovane/common/unique_fd.h"

namespace plovane::host::diagnosis {

namespace {

std::string hostSource() {
  // A value of blanks counts as unset, in step with resolveUserDataDir, so the source named is the
  // rule that applied.
  if (const char* override = std::getenv("PLOVANE_USER_DATA_DIR"); override && !trimWhitespace(override).empty())
    return "PLOVANE_USER_DATA_DIR";
  return "HOME";
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/ipc.json" gives "/" and "/a/ipc.json" gives "/a"; a bare "ipc.json" gives "." above.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Root's read: no link, a regular file of the folder's owner, at most `maxBytes`.
Result<std::string> readAsFolderOwner(const std::string& path, std::size_t maxBytes) {
  struct stat folder {};
  if (::lstat(folderOf(path).c_str(), &folder) != 0) return Error::system(errno);
  // O_NOFOLLOW makes a link in the last element fail with ELOOP, and O_NONBLOCK keeps the open
  // from waiting on a pipe that has no writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error::fixed("a symbolic link, which the doctor run as root does not follow", ErrorKind::refused);
    return Error::system(errno);
  }
  struct stat info {};
  // Asks about the open file rather than the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return Error::system(errno);
  if (!S_ISREG(info.st_mode)) return Error::system(EINVAL);
  // A hard link keeps the owner of its file: one owned by uid 0 in a folder of uid 501 is refused
  // here.
  if (info.st_uid != folder.st_uid)
    return Error::fixed("owned by uid " + std::to_string(info.st_uid) + ", not by the folder's owner (uid " +
                            std::to_string(folder.st_uid) + "), so the doctor run as root does not use it",
                        ErrorKind::refused);
  if (static_cast<std::size_t>(info.st_size) > maxBytes) return Error::system(EFBIG);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system(errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is checked again as the text builds up.
    if (text.size() > maxBytes) return Error::system(EFBIG);
  }
}

}  // namespace

Result<std::string> readDescriptorForCheck(const std::string& path, std::size_t maxBytes) {
  if (::geteuid() == 0) return readAsFolderOwner(path, maxBytes);
  return readWholeFile(path, maxBytes);
}

std::string hostDescriptorRejection(const std::string& text) {
  auto decoded = decodeDescriptor(text);
  if (!decoded) return "the host cannot decode it (" + decoded.error().message + ")";
  // When both halves are broken, as with port 0 and no token, the port is the one named.
  if (isValidDescriptor(*decoded)) return {};
  // Which half of the host's rule the file breaks, for people.
  if (decoded->Port < 1 || decoded->Port > 65535) return "the host needs \"port\" between 1 and 65535";
  return "the host needs a non-empty \"token\"";
}

HostView hostView(const std::optional<std::string>& dataDir) {
  HostView view;
  const std::string directory = dataDir ? *dataDir : resolveUserDataDir();
  view.source = dataDir ? "--data-dir" : hostSource();
  if (directory.empty()) {
    view.rejection = kNoDataDirectoryMessage;
    return view;
  }
  // Set only once a directory is known, so an empty path also means that text was never filled.
  view.path = descriptorPath(directory);
  view.text = readDescriptorForCheck(view.path, kMaxDescriptorBytes);
  if (!*view.text) {
    view.rejection = "the host cannot read it (" + view.text->error().message + ")";
    return view;
  }
  view.rejection = hostDescriptorRejection(**view.text);
  // An empty rejection means this same text has just decoded, so the second result can be
  // dereferenced unchecked.
  if (view.rejection.empty()) view.descriptor = *decodeDescriptor(**view.text);
  return view;
}

}  // namespace plovane::host::diagnosis
