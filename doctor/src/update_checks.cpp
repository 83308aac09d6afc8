#include "update_checks.h"

namespace plovane::doctor {

Report checkUpdate(const std::string& jobFile) {
  Report report;
  report.title = "update";
  report.notes.push_back("job " + jobFile);
  report.checks.push_back(notRun("job-valid", Level::contract, "not implemented yet"));
  return report;
}

}  // namespace plovane::doctor
