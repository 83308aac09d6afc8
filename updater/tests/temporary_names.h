#pragma once
// File names beside the application that the updater takes, or does not take, for temporary
// bundles of its own runs: the updater's unit tests and the doctor's both plant them.

#include <optional>
#include <string>
#include <vector>

#include "install.h"

namespace plovane::updater::testing {

struct TemporaryNameRow {
  std::string name;
  std::optional<TemporaryKind> kind;  // none: not one of the updater's names
};

// `ownNonce` is the job's: one row is this job's own failed bundle.
inline std::vector<TemporaryNameRow> temporaryNameRows(const std::string& ownNonce) {
  const std::string prefix = ".Plovane-update-";
  return {
      {prefix + std::string(48, 'a') + ".new.app", TemporaryKind::privateCopy},
      {prefix + std::string(48, 'b') + ".old.app", TemporaryKind::backup},
      {prefix + std::string(48, 'c') + ".failed.app", TemporaryKind::failed},
      {prefix + ownNonce + ".failed.app", TemporaryKind::failed},
      {prefix + "0123456789" + std::string(38, 'f') + ".old.app", TemporaryKind::backup},
      {prefix + "foo.new.app", std::nullopt},                            // no nonce a job may have
      {prefix + ".new.app", std::nullopt},                               // empty nonce
      {prefix + std::string(47, 'd') + ".old.app", std::nullopt},        // one character short
      {prefix + std::string(49, 'e') + ".new.app", std::nullopt},        // one too many
      {prefix + std::string(48, 'A') + ".failed.app", std::nullopt},     // upper case
      {prefix + std::string(48, 'g') + ".old.app", std::nullopt},        // not hexadecimal
      {prefix + std::string(48, '1') + ".app", std::nullopt},            // no kind
      {prefix + std::string(48, '2') + ".new.app.old.app", std::nullopt},  // two kinds
      {prefix + std::string(48, '3') + ".New.app", std::nullopt},        // kind in another case
      {"Plovane-update-" + std::string(48, '4') + ".old.app", std::nullopt},  // no leading dot
      {".Plovane-updates-" + std::string(48, '5') + ".old.app", std::nullopt},
      {".Plovane-update.lock", std::nullopt},
      {".Plovane-update.trial", std::nullopt},
  };
}

}  // namespace plovane::updater::testing
