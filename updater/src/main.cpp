// PlovaneUpdater JOBFILE: installs the staged update that the job file describes and
// reports the outcome in result files and the exit status. Prints nothing.

#include "entry.h"
#include "real_system.h"

#ifdef PLOVANE_UPDATER_CRASH_POINTS
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#endif

namespace {

using namespace plovane::updater;

#ifdef PLOVANE_UPDATER_CRASH_POINTS
// Test build only: PLOVANE_UPDATER_STOP_AT=point or point#N stops the updater with SIGSTOP
// on the Nth arrival at that point (named after the state the transaction has reached, such
// as "copy-durable" or "rollback-exchanged"), so a test can kill it there.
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
  // PLOVANE_UPDATER_NO_EXCHANGE plays a file system without atomic exchange, so that the
  // kill test also walks the two-rename path.
  Exchange exchange(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (std::getenv("PLOVANE_UPDATER_NO_EXCHANGE")) return Exchange::unsupported;
    return RealSystem::exchange(a, b);
  }

 private:
  std::map<std::string, int> arrivals_;
};
using System = CrashPointSystem;
#else
using System = RealSystem;
#endif

}  // namespace

int main(int argc, char** argv) {
  System system;
  return runUpdater(argc, argv, system);
}
