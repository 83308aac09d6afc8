#pragma once
// The transaction's operating-system side: plain POSIX, the platform's services (file system,
// code signing, processes) and the system's monotonic clock. Only main() makes one.
//
// From `pin` on, the application folder and the staged bundle's folder are held open, and
// every bundle path of the transaction is mapped to an entry of one of them: renames,
// exchanges, the copy, the deletions and the trial record never resolve those paths again.

#include <sys/types.h>

#include <optional>
#include <string>

#include "early_flush.h"
#include "install.h"
#include "plovane/common/unique_fd.h"

namespace plovane::updater {

class RealSystem : public InstallSystem {
 public:
  Result<std::string> readJob(const std::string& path) override;
  pid_t ownPid() override;
  std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) override;
  std::optional<FileIdentity> identity(const std::filesystem::path& path) override;
  bool writable(const std::filesystem::path& folder) override;
  uid_t ownUser() override;
  std::optional<rules::Ownership> ownership(const std::filesystem::path& path) override;
  Status pin(const InstallPaths& paths) override;
  Status verify(const std::filesystem::path& bundle, const Job& job) override;
  Status acceptBundle(const std::filesystem::path& bundle, const std::string& team,
                      const std::string& atLeast) override;
  std::optional<std::string> bundleVersion(const std::filesystem::path& bundle) override;
  bool selfIntact() override;
  Status lockUpdates(const std::filesystem::path& appFolder) override;
  void unlockUpdates() override;
  Status writeEmptyFile(const std::filesystem::path& path) override;
  bool processAnswers(pid_t pid) override;
  bool exists(const std::filesystem::path& path) override;
  std::optional<mode_t> entryType(const std::filesystem::path& path) override;
  Status copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status publishCopy(const std::filesystem::path& copy) override;
  Status makeDurable(const std::filesystem::path& tree) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Exchange exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  int syncFolder(const std::filesystem::path& folder) override;
  void removeAll(const std::filesystem::path& path) override;
  std::vector<std::string> leftoverBundles() override;
  bool stillInPlace(const std::filesystem::path& bundle) override;
  Status recordTrial(const TrialRecord& record) override;
  std::optional<TrialRecord> pendingTrial() override;
  Status clearTrial() override;
  void removeStaleTemporaries(const std::filesystem::path& folder) override;
  Result<std::unique_ptr<RunningApp>> launch(const std::filesystem::path& bundle,
                                             const std::vector<std::string>& arguments) override;
  std::optional<std::string> readFile(const std::filesystem::path& path) override;
  Status write(const Document& document, const std::string& path) override;
  Clock& clock() override;

 private:
  // The entry name of `path` when it lies directly in the held application folder.
  std::optional<std::string> inAppFolder(const std::filesystem::path& path) const;
  // What a deletion must never reach: the application bundle and its folder.
  std::vector<FileIdentity> keep() const;
  // Whether the application folder and the bundle in it are still what the paths name.
  bool stillNamed(const std::filesystem::path& bundle) const;

  UniqueFd appFolder_;  // held open until the process ends
  UniqueFd lock_;       // the lock file, locked, while the transaction runs
  std::filesystem::path appFolderPath_;
  FileIdentity appFolderIdentity_;
  UniqueFd stageFolder_;
  std::filesystem::path stagedPath_;
  std::optional<FileIdentity> stagedIdentity_;
  mode_t copyMode_ = 0700;
  EarlyFlush copyFlush_;  // the private copy on its way to the disk, waited for before the swap
};

}  // namespace plovane::updater
