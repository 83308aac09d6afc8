// PlovaneUpdater JOBFILE: installs the staged update that the job file describes and
// reports the outcome in result files and the exit status. Prints nothing.

#include <optional>
#include <string>
#include <system_error>

#include "install.h"
#include "job.h"
#include "plovane/common/file_io.h"
#include "real_system.h"
#include "update_error.h"

#ifdef PLOVANE_UPDATER_CRASH_POINTS
#include <csignal>
#include <cstdlib>
#include <map>
#endif

namespace {

using namespace plovane;
using namespace plovane::updater;

#ifdef PLOVANE_UPDATER_CRASH_POINTS
// Test build only: PLOVANE_UPDATER_STOP_AT=point or point#N stops the updater with SIGSTOP
// on the Nth arrival at that point, so a test can kill it there.
class CrashPointSystem final : public RealSystem {
 public:
  void reached(const char* point) override {
    const char* wanted = std::getenv("PLOVANE_UPDATER_STOP_AT");
    if (!wanted) return;
    std::string target(wanted);
    int occurrence = 1;
    if (auto hash = target.find('#'); hash != std::string::npos) {
      occurrence = std::atoi(target.c_str() + hash + 1);
      target.resize(hash);
    }
    if (target == point && ++arrivals_[target] == occurrence) std::raise(SIGSTOP);
  }

 private:
  std::map<std::string, int> arrivals_;
};
using System = CrashPointSystem;
#else
using System = RealSystem;
#endif

Status run(int argc, char** argv, std::optional<Job>& current) {
  if (argc != 2) return invalid("Expected update job");
  Result<std::string> text = readWholeFile(argv[1]);
  if (!text) return withPath(text.error(), argv[1]);
  Result<Job> decoded = decodeJob(*text);
  if (!decoded) return decoded.error();
  current = std::move(*decoded);

  System system;
  if (Status installed = install(*current, system); !installed) return installed;
  return write(successDocument(*current), jobResultPath(*current));
}

int fail(const std::optional<Job>& current, const Error& error) {
  if (!current) return 1;
  const Document document = failureDocument(*current, error);
  (void)write(document, jobResultPath(*current));
  (void)write(document, current->resultFile);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Job> current;
  try {
    Status outcome = run(argc, argv, current);
    if (outcome) return 0;
    return fail(current, outcome.error());
  } catch (const std::system_error& error) {
    return fail(current, platformError(error.code()));
  } catch (...) {
    return fail(current, platformError(std::make_error_code(std::errc::not_enough_memory)));
  }
}
