/*
 * Builds and recognises the names of temporary bundles, and derives an update's paths from its
 * job. One table of endings serves both directions, so a name made from a valid nonce reads back
 * as the same nonce and kind. The search for leftover bundles relies on this.
 */
#include "install.h"
#include "patterns.h"

namespace plovane::updater {

namespace {

constexpr std::string_view kTemporaryPrefix = ".Plovane-update-";

struct KindEnding {
  TemporaryKind kind;
  std::string_view ending;
};
constexpr KindEnding kEndings[] = {
    {TemporaryKind::privateCopy, ".new.app"},
    {TemporaryKind::backup, ".old.app"},
    {TemporaryKind::failed, ".failed.app"},
};

}  // namespace

std::string temporaryBundleName(std::string_view nonce, TemporaryKind kind) {
  for (const KindEnding& each : kEndings)
    if (each.kind == kind) return std::string(kTemporaryPrefix).append(nonce).append(each.ending);
  // Reached only for a kind without a row in kEndings. An empty name joined to the application
  // folder would denote the folder itself, so a new kind needs its row.
  return {};
}

std::optional<TemporaryBundle> temporaryBundleOf(std::string_view fileName) {
  if (!fileName.starts_with(kTemporaryPrefix)) return std::nullopt;
  const std::string_view rest = fileName.substr(kTemporaryPrefix.size());
  for (const KindEnding& each : kEndings) {
    // No ending is a suffix of another, so the order of the rows does not matter.
    if (!rest.ends_with(each.ending)) continue;
    const std::string_view nonce = rest.substr(0, rest.size() - each.ending.size());
    if (isNonce(nonce)) return TemporaryBundle{std::string(nonce), each.kind};
  }
  return std::nullopt;
}

InstallPaths InstallPaths::of(const Job& job) {
  InstallPaths paths;
  paths.app = job.app;
  paths.appFolder = paths.app.parent_path();
  paths.jobFolder = job.job;
  paths.staged = job.stagedApp;
  paths.ready = paths.jobFolder / "ready";
  paths.health = paths.jobFolder / "healthy.json";
  // The three temporary bundles sit beside the application, so swapping them in is a rename within
  // one folder.
  paths.privateCopy = paths.appFolder / privateCopyName(job.nonce);
  paths.backup = paths.appFolder / backupName(job.nonce);
  paths.failed = paths.appFolder / failedName(job.nonce);
  return paths;
}

std::string InstallPaths::privateCopyName(const std::string& nonce) {
  return temporaryBundleName(nonce, TemporaryKind::privateCopy);
}
std::string InstallPaths::backupName(const std::string& nonce) {
  return temporaryBundleName(nonce, TemporaryKind::backup);
}
std::string InstallPaths::failedName(const std::string& nonce) {
  return temporaryBundleName(nonce, TemporaryKind::failed);
}

}  // namespace plovane::updater
