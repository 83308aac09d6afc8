#include "plovane/updater/rules.h"

#include <sys/stat.h>

#include <array>

#include "patterns.h"

namespace plovane::updater::rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppSuffix = "/Plovane.app";
constexpr pid_t kSmallestParentPid = 2;
constexpr mode_t kPermissions = 07777;
constexpr mode_t kPrivateFile = 0600;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The groups whose members administer the machine: root's group everywhere, and "admin" on
// macOS, which owns /Applications with group write.
bool administratorGroup(gid_t group) {
#ifdef __APPLE__
  constexpr gid_t kAdmin = 80;
  return group == 0 || group == kAdmin;
#else
  return group == 0;
#endif
}

bool trustedOwner(uid_t owner, uid_t updaterUser) { return owner == 0 || owner == updaterUser; }

// Whether anyone besides the owner and the administrators may change the entries of a folder.
bool othersMayWrite(const Ownership& entry) {
  if ((entry.mode & S_IWOTH) != 0) return true;
  return (entry.mode & S_IWGRP) != 0 && !administratorGroup(entry.group);
}

// The digit runs of version text, leading zeros dropped; empty when it is not version text.
std::optional<std::array<std::string_view, 3>> versionParts(std::string_view text) {
  if (!isVersion(text)) return std::nullopt;
  std::array<std::string_view, 3> parts;
  for (std::string_view& part : parts) {
    const std::size_t dot = text.find('.');
    part = text.substr(0, dot);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return parts;
}

}  // namespace

JobRule jobRule(const Job& job, pid_t updaterPid) {
  if (!endsWith(job.app, kAppSuffix)) return JobRule::appSuffix;
  if (!isTeamIdentifier(job.team)) return JobRule::team;
  if (!isNonce(job.nonce)) return JobRule::nonce;
  if (!isVersion(job.version)) return JobRule::version;
  if (job.parentPid < kSmallestParentPid) return JobRule::parentPidTooSmall;
  if (job.parentPid == updaterPid) return JobRule::parentPidIsUpdater;
  return JobRule::ok;
}

bool within(const Located& inner, const Located& outer) {
  auto innerPart = inner.resolved.begin();
  auto outerPart = outer.resolved.begin();
  while (outerPart != outer.resolved.end() && innerPart != inner.resolved.end() &&
         *innerPart == *outerPart) {
    ++innerPart;
    ++outerPart;
  }
  if (outerPart == outer.resolved.end()) return true;
  if (!outer.self) return false;
  for (const FileIdentity& id : inner.selfAndFolders)
    if (id == *outer.self) return true;
  return false;
}

bool sameLocation(const Located& a, const Located& b) {
  return a.resolved == b.resolved || (a.self && b.self && *a.self == *b.self);
}

LocationRule resultFileRule(const std::string& resultFile, const ResultFileFacts& facts) {
  if (hasNul(resultFile)) return LocationRule::nulByte;
  // Written after the new bundle was verified: inside a bundle it would change sealed contents
  // behind the check, and in the application folder it could take the trial record's, the
  // lock's or a bundle's name.
  for (const Located& bundle : facts.bundles)
    if (within(facts.file, bundle)) return LocationRule::resultFileInBundle;
  if (sameLocation(facts.folder, facts.appFolder)) return LocationRule::resultFileBesideApp;
  // The file is replaced by a new regular file: a device or a FIFO there is no result file.
  if (facts.type && !S_ISREG(*facts.type)) return LocationRule::resultFileNotRegular;
  return LocationRule::ok;
}

LocationRule locationRule(const Job& job, const LocationFacts& facts) {
  // The system truncates a path at a NUL byte, so such a path would not name what the
  // checks below compared.
  if (hasNul(job.app) || hasNul(job.stagedApp) || hasNul(job.job) || hasNul(job.resultFile))
    return LocationRule::nulByte;
  // The path exactly as given must already be its own resolved form: no link anywhere on it,
  // and no "." or ".." (a path that only reaches the bundle through them would make the
  // renames of the swap name something else than what was checked).
  if (!facts.app || facts.app->string() != job.app) return LocationRule::appNotResolved;
  if (!facts.staged || !facts.expectedStaged || *facts.staged != *facts.expectedStaged)
    return LocationRule::stagedElsewhere;
  // A staged bundle that is the installed one would be deleted as "the staged bundle" right
  // after the commit.
  for (std::size_t i = 0; i < facts.bundles.size(); ++i)
    for (std::size_t j = 0; j < facts.bundles.size(); ++j)
      if (i != j && within(facts.bundles[i], facts.bundles[j])) return LocationRule::bundlesOverlap;
  if (LocationRule result = resultFileRule(job.resultFile, facts.resultFile);
      result != LocationRule::ok)
    return result;
  if (!facts.appFolderWritable) return LocationRule::appFolderNotWritable;
  if (!facts.appFolder) return LocationRule::appFolderOpenToOthers;
  if (LocationRule folder = appFolderRule(*facts.appFolder, facts.updaterUser);
      folder != LocationRule::ok)
    return folder;
  for (const std::optional<Ownership>& ancestor : facts.ancestors)
    if (!ancestor || ancestorRule(*ancestor, facts.updaterUser) != LocationRule::ok)
      return LocationRule::ancestorOpenToOthers;
  return LocationRule::ok;
}

LocationRule appFolderRule(const Ownership& folder, uid_t updaterUser) {
  if (!S_ISDIR(folder.mode) || !trustedOwner(folder.owner, updaterUser) || othersMayWrite(folder))
    return LocationRule::appFolderOpenToOthers;
  return LocationRule::ok;
}

LocationRule ancestorRule(const Ownership& folder, uid_t updaterUser) {
  if (!S_ISDIR(folder.mode)) return LocationRule::ancestorOpenToOthers;
  // In a sticky folder of the administrator others may add entries, but not rename or remove
  // the ones they do not own: the next folder down is judged by its own owner.
  const bool stickyAndRoots = (folder.mode & S_ISVTX) != 0 && folder.owner == 0;
  if (stickyAndRoots) return LocationRule::ok;
  if (!trustedOwner(folder.owner, updaterUser) || othersMayWrite(folder))
    return LocationRule::ancestorOpenToOthers;
  return LocationRule::ok;
}

RecordRule trialRecordRule(const Ownership& file, uid_t updaterUser) {
  if (!S_ISREG(file.mode)) return RecordRule::notRegular;
  if (file.owner != updaterUser) return RecordRule::notOwned;
  if ((file.mode & kPermissions) != kPrivateFile) return RecordRule::notPrivate;
  if (file.links != 1) return RecordRule::linked;
  return RecordRule::ok;
}

BundleRule setAsideBundleRule(const Ownership& top, uid_t updaterUser, std::string_view version,
                              std::string_view atLeast) {
  if (!S_ISDIR(top.mode) || top.owner != updaterUser) return BundleRule::notOwned;
  if (othersMayWrite(top)) return BundleRule::openToOthers;
  if (!atLeast.empty() && (!isVersion(version) || olderVersion(version, atLeast)))
    return BundleRule::older;
  return BundleRule::ok;
}

bool olderVersion(std::string_view a, std::string_view b) {
  const auto left = versionParts(a);
  const auto right = versionParts(b);
  if (!left || !right) return false;
  for (std::size_t i = 0; i < left->size(); ++i) {
    const std::string_view x = (*left)[i];
    const std::string_view y = (*right)[i];
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  return false;
}

std::string_view nameOf(JobRule rule) {
  switch (rule) {
    case JobRule::ok: return "ok";
    case JobRule::appSuffix: return "appSuffix";
    case JobRule::team: return "team";
    case JobRule::nonce: return "nonce";
    case JobRule::version: return "version";
    case JobRule::parentPidTooSmall: return "parentPidTooSmall";
    case JobRule::parentPidIsUpdater: return "parentPidIsUpdater";
  }
  return "unknown";
}

std::string_view explanationOf(JobRule rule) {
  switch (rule) {
    case JobRule::ok: return "the job's fields follow the rules";
    case JobRule::appSuffix: return "\"app\" does not end with /Plovane.app";
    case JobRule::team: return "\"team\" is not ten characters A-Z, 0-9";
    case JobRule::nonce: return "\"nonce\" is not 48 characters 0-9, a-f";
    case JobRule::version: return "\"version\" is not three runs of digits separated by dots";
    case JobRule::parentPidTooSmall: return "\"parentPid\" is below 2";
    case JobRule::parentPidIsUpdater: return "\"parentPid\" is the updater's own process";
  }
  return "unknown rule";
}

std::string_view nameOf(LocationRule rule) {
  switch (rule) {
    case LocationRule::ok: return "ok";
    case LocationRule::nulByte: return "nulByte";
    case LocationRule::appNotResolved: return "appNotResolved";
    case LocationRule::stagedElsewhere: return "stagedElsewhere";
    case LocationRule::bundlesOverlap: return "bundlesOverlap";
    case LocationRule::resultFileInBundle: return "resultFileInBundle";
    case LocationRule::resultFileBesideApp: return "resultFileBesideApp";
    case LocationRule::resultFileNotRegular: return "resultFileNotRegular";
    case LocationRule::appFolderNotWritable: return "appFolderNotWritable";
    case LocationRule::appFolderOpenToOthers: return "appFolderOpenToOthers";
    case LocationRule::ancestorOpenToOthers: return "ancestorOpenToOthers";
  }
  return "unknown";
}

std::string_view explanationOf(LocationRule rule) {
  switch (rule) {
    case LocationRule::ok: return "the job's paths follow the rules";
    case LocationRule::nulByte: return "a path of the job holds a NUL byte";
    case LocationRule::appNotResolved:
      return "\"app\" is not its own resolved path (a symbolic link, \".\" or \"..\" on it)";
    case LocationRule::stagedElsewhere: return "\"stagedApp\" is not <job>/stage/Plovane.app";
    case LocationRule::bundlesOverlap: return "two bundles of the update are one, or one lies inside another";
    case LocationRule::resultFileInBundle: return "\"resultFile\" lies inside a bundle of the update";
    case LocationRule::resultFileBesideApp: return "\"resultFile\" lies directly in the application folder";
    case LocationRule::resultFileNotRegular: return "\"resultFile\" exists and is not a regular file";
    case LocationRule::appFolderNotWritable: return "the updater's user may not write the application folder";
    case LocationRule::appFolderOpenToOthers:
      return "users other than the updater's user and the administrator may add entries to the application folder";
    case LocationRule::ancestorOpenToOthers:
      return "a folder above the application folder could be replaced by another user";
  }
  return "unknown rule";
}

std::string_view messageOf(JobRule rule) {
  return rule == JobRule::ok ? std::string_view() : "Invalid update job";
}

std::string_view messageOf(LocationRule rule) {
  return rule == LocationRule::ok ? std::string_view() : "Application directory is not writable";
}

}  // namespace plovane::updater::rules
