#include "entry.h"

#include <optional>
#include <string>

#include "job.h"
#include "update_error.h"

namespace plovane::updater {

namespace {

Status run(int argc, const char* const* argv, InstallSystem& system, std::optional<Job>& current,
           InstallNotes& notes) {
  if (argc != 2) return invalid("Expected update job");
  Result<std::string> text = system.readJob(argv[1]);
  if (!text) return text.error();
  Result<Job> decoded = decodeJob(*text);
  if (!decoded) return decoded.error();
  current = std::move(*decoded);

  if (Status installed = install(*current, system, {}, &notes); !installed) return installed;
  Document success = successDocument(*current);
  addNotes(success, notes);
  return system.write(success, jobResultPath(*current));
}

int fail(const std::optional<Job>& current, const Error& error, const InstallNotes& notes,
         InstallSystem& system) {
  if (!current) return 1;
  Document document = failureDocument(*current, error);
  addNotes(document, notes);
  (void)system.write(document, jobResultPath(*current));
  // After the commit the success document in resultFile stands: the update is installed and
  // running, and only this later step failed.
  if (!notes.committed && checkResultFile(*current, system))
    (void)system.write(document, current->resultFile);
  return 1;
}

}  // namespace

int runUpdater(int argc, const char* const* argv, InstallSystem& system) {
  std::optional<Job> current;
  InstallNotes notes;
  Error error;
  try {
    Status outcome = run(argc, argv, system, current, notes);
    if (outcome) return 0;
    error = outcome.error();
  } catch (...) {
    error = currentExceptionError();
  }
  try {
    return fail(current, error, notes, system);
  } catch (...) {
    return 1;  // not even the failure could be reported; the exit status still tells
  }
}

}  // namespace plovane::updater
