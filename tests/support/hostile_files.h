#pragma once
// What can sit at a path where a program expects a small regular file: each entry makes one at
// the path it is given. A reader must refuse every one at once, without reading it whole.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::testing {

struct HostileFile {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
};

// A FIFO, a link to /dev/zero, a 2 GiB sparse file that starts with `sparseStart`, a folder, a
// socket and a loop of two links.
inline std::vector<HostileFile> hostileFiles(std::string sparseStart = "") {
  namespace fs = std::filesystem;
  auto require = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
  };
  return {
      {"fifo", [=](const fs::path& p) { require(::mkfifo(p.c_str(), 0600) == 0, "mkfifo"); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"sparse 2 GiB file",
       [=](const fs::path& p) {
         std::ofstream(p) << sparseStart;
         require(::truncate(p.c_str(), 2LL << 30) == 0, "truncate");
       }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"socket",
       [=](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         require(bound, "bind");
       }},
      {"link loop",
       [](const fs::path& p) {
         fs::create_symlink(p.string() + ".b", p);
         fs::create_symlink(p, p.string() + ".b");
       }},
  };
}

}  // namespace plovane::testing
