#pragma once
// The updater's location and trust rules, as decisions on facts already read from the disk:
// each function names the rule that failed, and `messageOf` gives the updater's fixed message
// for it. The updater gathers the facts and calls these; so can any other program that wants
// to know in advance what the updater would refuse. Nothing here touches the system.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovane::updater {

// What names a file: equal for two paths that reach the same file or folder.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The update job as the desktop application wrote it; decoded once and never changed.
struct Job {
  std::string app;
  std::string stagedApp;
  std::string version;
  std::string team;
  std::int32_t parentPid = 0;
  std::string nonce;
  std::string job;
  std::string resultFile;
  bool operator==(const Job&) const = default;
};

namespace rules {

// ---- The job's own fields ----

enum class JobRule { ok, appSuffix, team, nonce, version, parentPidTooSmall, parentPidIsUpdater };
JobRule jobRule(const Job& job, pid_t updaterPid);

// ---- Where the job's paths lead ----

// A path as found on disk: resolved, with the identities of what exists of it and of its
// folders up to the root.
struct Located {
  std::filesystem::path resolved;
  std::optional<FileIdentity> self;
  std::vector<FileIdentity> selfAndFolders;
};
// Whether `inner` is `outer` or lies inside it: by resolved path, and by identity where
// `outer` exists (which also sees through bind mounts and other second names).
bool within(const Located& inner, const Located& outer);
bool sameLocation(const Located& a, const Located& b);

enum class LocationRule {
  ok,
  nulByte,                // a path the system would cut short
  appNotResolved,         // `app` is not its own resolved form
  stagedElsewhere,        // `stagedApp` is not <job>/stage/Plovane.app
  bundlesOverlap,         // two bundles of the transaction are one, or one holds another
  resultFileInBundle,     // `resultFile` inside a bundle of the transaction
  resultFileBesideApp,    // `resultFile` directly in the application folder
  resultFileNotRegular,   // `resultFile` exists and is not a regular file
  appFolderNotWritable,   // the updater's user may not write the application folder
  appFolderOpenToOthers,  // others than the updater's user and the administrators may add entries
  ancestorOpenToOthers,   // a folder above the application folder could be replaced by others
};

// What the result-file rule looks at.
struct ResultFileFacts {
  Located file;
  Located folder;
  Located appFolder;
  std::vector<Located> bundles;      // the ones of `LocationFacts`
  std::optional<mode_t> type;        // S_IFMT bits of what is there (not followed); none: nothing
};
LocationRule resultFileRule(const std::string& resultFile, const ResultFileFacts& facts);

// Owner, group, mode and link count of a file or folder, as its status tells.
struct Ownership {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // type and permission bits
  nlink_t links = 1;
};

// What the location check looks at: each path of the job resolved.
struct LocationFacts {
  std::optional<std::filesystem::path> app;             // `app` resolved
  std::optional<std::filesystem::path> staged;          // `stagedApp` resolved
  std::optional<std::filesystem::path> expectedStaged;  // <job>/stage/Plovane.app resolved
  // The application, the staged bundle, the private copy, the backup and the failed bundle.
  std::vector<Located> bundles;
  ResultFileFacts resultFile;
  bool appFolderWritable = false;
  uid_t updaterUser = 0;  // the user the updater runs as (effective)
  // The application folder, and every folder above it up to "/" (nearest first); none where
  // the path cannot be read.
  std::optional<Ownership> appFolder;
  std::vector<std::optional<Ownership>> ancestors;
};
LocationRule locationRule(const Job& job, const LocationFacts& facts);

// The application folder: owned by the updater's user or the administrator, and no one else
// may add entries to it (the sticky bit does not help: an entry planted there would be
// trusted by the next run).
LocationRule appFolderRule(const Ownership& folder, uid_t updaterUser);
// Every folder from "/" down to the application folder's parent: owned by the administrator
// or the updater's user and writable by no one else, or sticky and the administrator's.
LocationRule ancestorRule(const Ownership& folder, uid_t updaterUser);

// ---- What the next run finds ----

enum class RecordRule { ok, notRegular, notOwned, notPrivate, linked };
// A trial record is trusted only as a regular file of the updater's user, mode 0600, with one
// link.
RecordRule trialRecordRule(const Ownership& file, uid_t updaterUser);

enum class BundleRule { ok, notOwned, openToOthers, older };
// A bundle that an earlier run set aside may only move back into place if it is the updater's
// user's, its top folder writable by no one else (its contents are judged by the signature
// check), and its version no older than `atLeast` (when known).
BundleRule setAsideBundleRule(const Ownership& top, uid_t updaterUser,
                              std::string_view version, std::string_view atLeast);

// Whether version text a (three runs of digits) is older than b; false when either is not
// such text.
bool olderVersion(std::string_view a, std::string_view b);

// A rule's name (its enumerator, e.g. "appFolderOpenToOthers") and what it found, in words, for
// programs that explain a refusal; the updater itself says only `messageOf`.
std::string_view nameOf(JobRule rule);
std::string_view nameOf(LocationRule rule);
std::string_view explanationOf(JobRule rule);
std::string_view explanationOf(LocationRule rule);

// The updater's fixed message for a failed rule; empty for `ok`.
std::string_view messageOf(JobRule rule);
std::string_view messageOf(LocationRule rule);

}  // namespace rules
}  // namespace plovane::updater
