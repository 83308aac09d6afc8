#pragma once
// The update checks run with the rights of the user the updater runs as: the job's owner. Run
// as root on another user's job, the doctor takes that user's effective identity (user, group,
// groups) for the checks and gives it back afterwards, so it neither reads what that user may
// not read nor passes what that user's updater would be refused.

#include <sys/types.h>

#include <string>
#include <vector>

namespace plovane::doctor {

class JobUser {
 public:
  // Takes `owner`'s identity when this process is root and `owner` is another user.
  explicit JobUser(uid_t owner);
  ~JobUser();
  JobUser(const JobUser&) = delete;
  JobUser& operator=(const JobUser&) = delete;

  bool switched() const { return switched_; }
  // Why the identity could not be taken; empty when it was, or was not needed.
  const std::string& refusal() const { return refusal_; }
  const std::string& name() const { return name_; }

 private:
  bool switched_ = false;
  std::string refusal_;
  std::string name_;
  gid_t savedGroup_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace plovane::doctor
