// Feeds one input to both updater decoders: the job file and the health file. A job that
// decodes must survive a round trip through JSON unchanged, and the health check must agree
// with itself when the decoded job's own nonce and version are used. Neither decoder accepts
// text nested deeper than the cap, and the job check judges whatever the job holds.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install.h"
#include "job.h"

namespace {

// The deepest nesting of arrays and objects in JSON-like text, brackets inside strings not
// counted; a scan, so it never recurses whatever the input.
std::size_t nestingOf(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool tooDeep = nestingOf(text) > kMaxJsonDepth;

  Job fixed;
  fixed.nonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
  fixed.version = "1.4.2";
  if (healthFileMatches(text, fixed) && tooDeep) std::abort();

  plovane::Result<Job> job = decodeJob(text);
  if (!job) return 0;
  if (tooDeep) std::abort();
  (void)checkJob(*job, 100);
  const boost::json::object again{{"app", job->app},         {"stagedApp", job->stagedApp},
                                  {"version", job->version}, {"team", job->team},
                                  {"parentPid", job->parentPid}, {"nonce", job->nonce},
                                  {"job", job->job},         {"resultFile", job->resultFile}};
  plovane::Result<Job> decodedAgain = decodeJob(boost::json::serialize(again));
  if (!decodedAgain || !(*decodedAgain == *job)) std::abort();

  const boost::json::object health{{"nonce", job->nonce}, {"version", job->version}};
  if (!healthFileMatches(boost::json::serialize(health), *job)) std::abort();
  return 0;
}
