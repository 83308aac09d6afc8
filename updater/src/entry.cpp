#include "entry.h"

#include <optional>
#include <string>

#include "job.h"
#include "plovane/common/file_io.h"
#include "update_error.h"

namespace plovane::updater {

namespace {

Status run(int argc, const char* const* argv, InstallSystem& system, std::optional<Job>& current) {
  if (argc != 2) return invalid("Expected update job");
  // Bounded and never blocking: a FIFO or a device in place of the job fails at once.
  Result<std::string> text = readWholeFile(argv[1], kMaxJobFileBytes);
  if (!text) return withPath(text.error(), argv[1]);
  Result<Job> decoded = decodeJob(*text);
  if (!decoded) return decoded.error();
  current = std::move(*decoded);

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

int runUpdater(int argc, const char* const* argv, InstallSystem& system) {
  std::optional<Job> current;
  Error error;
  try {
    Status outcome = run(argc, argv, system, current);
    if (outcome) return 0;
    error = outcome.error();
  } catch (...) {
    error = currentExceptionError();
  }
  try {
    return fail(current, error);
  } catch (...) {
    return 1;  // not even the failure could be reported; the exit status still tells
  }
}

}  // namespace plovane::updater
