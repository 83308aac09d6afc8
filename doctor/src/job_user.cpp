/*
 * Swaps the process-wide effective identity in the constructor and puts it back in the destructor.
 * The old group and group list are saved before anything changes; a failure sets refusal_ and
 * leaves switched_ false, so the destructor then does nothing.
 */
#include "job_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plovane::doctor {

namespace {

std::string reason(const std::string& what) { return what + ": " + std::generic_category().message(errno); }

}  // namespace

JobUser::JobUser(uid_t owner) {
  if (::geteuid() != 0 || owner == 0) return;
  errno = 0;
  const passwd* entry = ::getpwuid(owner);
  if (!entry) {
    refusal_ = "uid " + std::to_string(owner) + " has no user entry, so its groups are unknown";
    return;
  }
  name_ = entry->pw_name;
  const gid_t group = entry->pw_gid;
  savedGroup_ = ::getegid();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) {
    refusal_ = reason("cannot read this process's groups");
    return;
  }
  savedGroups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, savedGroups_.data()) != count) {
    refusal_ = reason("cannot read this process's groups");
    return;
  }
  if (::initgroups(name_.c_str(), group) != 0) {
    refusal_ = reason("cannot take the groups of " + name_);
    return;
  }
  // The user goes last: changing groups needs root, and if seteuid fails the process is still root
  // and can restore them.
  if (::setegid(group) != 0 || ::seteuid(owner) != 0) {
    refusal_ = reason("cannot take the identity of " + name_);
    (void)::setegid(savedGroup_);
    (void)::setgroups(savedGroups_.size(), savedGroups_.data());
    return;
  }
  switched_ = true;
}

// Root comes back first, because the group calls need it.
JobUser::~JobUser() {
  if (!switched_) return;
  (void)::seteuid(0);
  (void)::setegid(savedGroup_);
  (void)::setgroups(savedGroups_.size(), savedGroups_.data());
}

}  // namespace plovane::doctor
