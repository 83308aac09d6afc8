#pragma once
// The transaction's operating-system side: plain POSIX, the platform's services (file system,
// code signing, processes) and the system's monotonic clock. Only main() makes one.

#include "install.h"
#include "plovane/common/unique_fd.h"

namespace plovane::updater {

class RealSystem : public InstallSystem {
 public:
  pid_t ownPid() override;
  std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) override;
  std::optional<FileIdentity> identity(const std::filesystem::path& path) override;
  bool writable(const std::filesystem::path& folder) override;
  Status verify(const std::filesystem::path& bundle, const Job& job) override;
  bool selfIntact() override;
  Status lockUpdates(const std::filesystem::path& lockFile) override;
  Status writeEmptyFile(const std::filesystem::path& path) override;
  bool processAnswers(pid_t pid) override;
  bool exists(const std::filesystem::path& path) override;
  Status copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status makeDurable(const std::filesystem::path& tree) override;
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Exchange exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  bool syncFolder(const std::filesystem::path& folder) override;
  void removeAll(const std::filesystem::path& path) override;
  Result<std::unique_ptr<RunningApp>> launch(const std::filesystem::path& bundle,
                                             const std::vector<std::string>& arguments) override;
  std::optional<std::string> readFile(const std::filesystem::path& path) override;
  Status write(const Document& document, const std::string& path) override;
  Clock& clock() override;

 private:
  UniqueFd lock_;  // held open, and so locked, until the process ends
};

}  // namespace plovane::updater
