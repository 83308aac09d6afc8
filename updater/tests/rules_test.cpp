// The location and trust rules on facts alone: which rule fails for which owner, mode and
// link count, and the order of versions.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plovane/updater/rules.h"

namespace plovane::updater::rules {
namespace {

// The rules take the updater's user id as an argument, so the results do not depend on the account
// that runs the tests. Neither id is 0, which leaves root as a third, separate owner.
constexpr uid_t kUpdater = 501;
constexpr uid_t kOther = 65534;

// Builds the facts of a directory from permission bits alone. The cast is needed where mode_t is
// narrower than int: the bitwise or yields an int, and braces do not allow narrowing.
Ownership folder(uid_t owner, mode_t mode, gid_t group = 20) {
  return {owner, group, static_cast<mode_t>(S_IFDIR | mode), 2};
}

TEST(Rules, FoldersOthersMayChangeAreRefused) {
  struct Case {
    const char* name;
    Ownership folder;
    LocationRule app;       // as the application folder
    LocationRule ancestor;  // as a folder above it
  };
  const LocationRule ok = LocationRule::ok;
  const LocationRule open = LocationRule::appFolderOpenToOthers;
  const LocationRule above = LocationRule::ancestorOpenToOthers;
  // Each folder is judged in two roles, and they differ in one row: root's sticky 01777 passes as
  // an ancestor but not as the application folder. In a sticky folder users cannot rename or
  // remove entries of others, but they can still add their own. The sticky bit does not help when
  // the owner is the updater's user or another user. Group write passes for root's group 0 and
  // fails for group 20.
  const Case cases[] = {
      {"the updater's user's, 0755", folder(kUpdater, 0755), ok, ok},
      {"root's, 0755", folder(0, 0755), ok, ok},
      {"root's, group write for root's group", folder(0, 0775, 0), ok, ok},
      {"another user's, 0755", folder(kOther, 0755), open, above},
      {"root's, writable by all, sticky", folder(0, 01777), open, ok},
      {"root's, writable by all, not sticky", folder(0, 0777), open, above},
      {"the updater's, writable by all, sticky", folder(kUpdater, 01777), open, above},
      {"another user's, sticky", folder(kOther, 01777), open, above},
      {"group write for a group of users", folder(kUpdater, 0775, 20), open, above},
      {"not a folder", {0, 0, S_IFREG | 0755, 1}, open, above},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(appFolderRule(c.folder, kUpdater), c.app);
    EXPECT_EQ(ancestorRule(c.folder, kUpdater), c.ancestor);
  }
}

TEST(Rules, OnlyAPrivateRegularRecordOfTheUpdatersUserIsTrusted) {
  struct Case {
    const char* name;
    Ownership file;
    RecordRule rule;
  };
  // Each refused row departs from the accepted first one in a single fact, so the expected rule
  // does not depend on the order of the checks. Mode 04600 grants others nothing, yet it fails:
  // the special bits count as well. Root's ownership, enough for a folder above, is not enough for
  // a record.
  const Case cases[] = {
      {"regular, own, 0600, one link", {kUpdater, 0, S_IFREG | 0600, 1}, RecordRule::ok},
      {"another user's", {kOther, 0, S_IFREG | 0600, 1}, RecordRule::notOwned},
      {"root's, for an updater that is not root", {0, 0, S_IFREG | 0600, 1}, RecordRule::notOwned},
      {"readable by others", {kUpdater, 0, S_IFREG | 0644, 1}, RecordRule::notPrivate},
      {"setuid bit", {kUpdater, 0, S_IFREG | 04600, 1}, RecordRule::notPrivate},
      {"a second link", {kUpdater, 0, S_IFREG | 0600, 2}, RecordRule::linked},
      {"a folder", {kUpdater, 0, S_IFDIR | 0600, 1}, RecordRule::notRegular},
      {"a FIFO", {kUpdater, 0, S_IFIFO | 0600, 1}, RecordRule::notRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trialRecordRule(c.file, kUpdater), c.rule);
  }
}

TEST(Rules, ASetAsideBundleMovesBackOnlyIfOwnClosedAndNotOlder) {
  struct Case {
    const char* name;
    Ownership top;
    const char* version;
    const char* atLeast;
    BundleRule rule;
  };
  // An empty minimum sets no lower limit, so 0.1.0 passes. With a minimum, 1.10.0 is newer than
  // 1.9.9, and a version that is not three numbers, such as 1.0, is reported as older.
  const Case cases[] = {
      {"own, same version", folder(kUpdater, 0755), "1.0.0", "1.0.0", BundleRule::ok},
      {"own, newer", folder(kUpdater, 0755), "1.10.0", "1.9.9", BundleRule::ok},
      {"own, version unknown to the record", folder(kUpdater, 0755), "0.1.0", "", BundleRule::ok},
      {"older", folder(kUpdater, 0755), "1.9.9", "1.10.0", BundleRule::older},
      {"no version text", folder(kUpdater, 0755), "1.0", "1.0.0", BundleRule::older},
      {"another user's", folder(kOther, 0755), "1.0.0", "1.0.0", BundleRule::notOwned},
      {"root's, for an updater that is not root", folder(0, 0755), "1.0.0", "", BundleRule::notOwned},
      {"writable by all", folder(kUpdater, 0777), "1.0.0", "", BundleRule::openToOthers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setAsideBundleRule(c.top, kUpdater, c.version, c.atLeast), c.rule);
  }
}

TEST(Rules, VersionsCompareByNumberNotByText) {
  // As text "1.9.0" sorts after "1.10.0", because 9 is greater than 1; as numbers 9 is less than
  // 10.
  EXPECT_TRUE(olderVersion("1.9.0", "1.10.0"));
  EXPECT_TRUE(olderVersion("01.2.3", "1.2.4"));
  EXPECT_FALSE(olderVersion("1.10.0", "1.9.0"));
  // Leading zeros do not count: 001 equals 1, so the versions are equal and neither is older.
  EXPECT_FALSE(olderVersion("1.2.3", "001.2.3"));
  EXPECT_FALSE(olderVersion("1.2", "1.2.3")) << "not version text: no order";
}

TEST(Rules, EveryFailedRuleCarriesTheUpdatersFixedMessage) {
  EXPECT_EQ(messageOf(JobRule::team), "Invalid update job");
  EXPECT_EQ(messageOf(LocationRule::ancestorOpenToOthers), "Application directory is not writable");
  EXPECT_EQ(messageOf(LocationRule::ok), "");
  Job job;
  job.app = "/Applications/Plovane.app";
  job.team = "ABCDE12345";
  job.nonce = std::string(48, 'a');
  job.version = "1.2.3";
  job.parentPid = 7;
  EXPECT_EQ(jobRule(job, 8), JobRule::ok);
  // The job is the same as in the line before; only the updater's process id changes from 8 to 7,
  // which is the job's parentPid.
  EXPECT_EQ(jobRule(job, 7), JobRule::parentPidIsUpdater);
}

}  // namespace
}  // namespace plovane::updater::rules
