/*
 * Two lookups consult the user database and HOME in opposite orders; only the one that tries HOME
 * first insists on an absolute path.
 */
#include "plovane/platform/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plovane::platform {

std::string homeFromUserDatabase() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // On ERANGE the buffer doubles, 16384 to 32768 and so on, until a size of at least 1 MiB has
  // failed too.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // pw_dir points into buffer, so the returned string must be its own copy.
  if (found && found->pw_dir && found->pw_dir[0] != '\0') return found->pw_dir;
  return {};
}

std::string userHomeDirectory() {
  if (std::string home = homeFromUserDatabase(); !home.empty()) return home;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string homeFromEnvironment() {
  // A relative home would put every folder below wherever the program happens to run.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (std::string database = homeFromUserDatabase(); !database.empty() && database[0] == '/') return database;
  return {};
}

}  // namespace plovane::platform
