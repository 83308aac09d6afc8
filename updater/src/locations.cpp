// The job and location checks: the facts are read through InstallSystem, the decisions are
// the rules of plovane/updater/rules.h.
#include "install.h"
#include "update_error.h"

namespace plovane::updater {

namespace fs = std::filesystem;
using rules::Located;

namespace {

// Describes a path by identity as well as by name, so that two spellings of one place can be
// recognised as the same. For /Applications/Plovane.app the list holds the bundle, /Applications
// and the root, in that order.
Located locate(const fs::path& path, InstallSystem& system) {
  Located located;
  located.resolved = system.resolved(path).value_or(fs::path(path).lexically_normal());
  located.self = system.identity(located.resolved);
  for (fs::path at = located.resolved;; at = at.parent_path()) {
    // What does not exist is skipped, so a path with a missing tail still lists the folders above
    // it that are there.
    if (std::optional<FileIdentity> id = system.identity(at)) located.selfAndFolders.push_back(*id);
    // The parent of the root is the root itself, and a relative path ends up empty; without both
    // tests the walk might not end. The test follows the lookup so that the root is included.
    if (at == at.parent_path() || at.empty()) break;
  }
  return located;
}

// The bundles the transaction moves or deletes.
std::vector<Located> locateBundles(const InstallPaths& paths, InstallSystem& system) {
  // The last three need not exist yet; their self is then empty, but their folders are still
  // listed.
  return {locate(paths.app, system), locate(paths.staged, system),
          locate(paths.privateCopy, system), locate(paths.backup, system),
          locate(paths.failed, system)};
}

rules::ResultFileFacts resultFileFacts(const Job& job, const InstallPaths& paths,
                                       InstallSystem& system) {
  rules::ResultFileFacts facts;
  facts.file = locate(job.resultFile, system);
  // Located separately because the file may be a link: facts.file then describes its target, while
  // this is the folder that holds the link.
  facts.folder = locate(fs::path(job.resultFile).parent_path(), system);
  facts.appFolder = locate(paths.appFolder, system);
  facts.bundles = locateBundles(paths, system);
  facts.type = system.entryType(job.resultFile);
  return facts;
}

Status verdict(rules::LocationRule rule) {
  if (rule == rules::LocationRule::ok) return {};
  return invalid(std::string(rules::messageOf(rule)));
}

}  // namespace

// Every fact the location rule looks at, gathered through `system`.
static rules::LocationRule locationRuleOf(const Job& job, const InstallPaths& paths, InstallSystem& system) {
  rules::LocationFacts facts;
  // Paths with a NUL byte are judged before the system is asked anything about them.
  const bool nul = job.app.find('\0') != std::string::npos ||
                   job.stagedApp.find('\0') != std::string::npos ||
                   job.job.find('\0') != std::string::npos ||
                   job.resultFile.find('\0') != std::string::npos;
  // With a NUL byte the facts stay empty, and locationRule has only the job itself to decide from.
  if (!nul) {
    facts.app = system.resolved(job.app);
    facts.staged = system.resolved(job.stagedApp);
    // Resolved in the same way as stagedApp, so a link in the job path, such as /tmp on macOS,
    // changes both alike.
    facts.expectedStaged = system.resolved(fs::path(job.job) / "stage/Plovane.app");
    facts.bundles = locateBundles(paths, system);
    facts.resultFile = resultFileFacts(job, paths, system);
    const fs::path appFolder = fs::path(job.app).parent_path();
    facts.appFolderWritable = system.writable(appFolder);
    facts.updaterUser = system.ownUser();
    facts.appFolder = system.ownership(appFolder);
    for (fs::path at = appFolder.parent_path();; at = at.parent_path()) {
      // Unlike in locate, a folder that cannot be read is kept as an empty entry, so the rule can
      // tell it from one that was checked. The list begins above the application folder, whose own
      // ownership is a separate fact.
      facts.ancestors.push_back(system.ownership(at));
      if (at == at.parent_path() || at.empty()) break;
    }
  }
  return rules::locationRule(job, facts);
}

Status checkLocations(const Job& job, const InstallPaths& paths, InstallSystem& system) {
  return verdict(locationRuleOf(job, paths, system));
}

Status checkResultFile(const Job& job, InstallSystem& system) {
  // Comes before any fact is gathered, because system calls end a path at the first NUL byte and
  // would look at a different, shorter path.
  if (job.resultFile.find('\0') != std::string::npos)
    return verdict(rules::LocationRule::nulByte);
  return verdict(rules::resultFileRule(job.resultFile,
                                       resultFileFacts(job, InstallPaths::of(job), system)));
}

Status checkJob(const Job& job, pid_t ownPid) {
  const rules::JobRule rule = rules::jobRule(job, ownPid);
  if (rule == rules::JobRule::ok) return {};
  return invalid(std::string(rules::messageOf(rule)));
}

rules::LocationRule jobLocationRule(const Job& job, InstallSystem& system) {
  return locationRuleOf(job, InstallPaths::of(job), system);
}

Status checkJobLocations(const Job& job, InstallSystem& system) {
  return verdict(jobLocationRule(job, system));
}

}  // namespace plovane::updater
