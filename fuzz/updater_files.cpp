// Feeds one input to both updater decoders: the job file and the health file. A job that
// decodes must survive a round trip through JSON unchanged, and the health check must agree
// with itself when the decoded job's own nonce and version are used.

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovane::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Job fixed;
  fixed.nonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
  fixed.version = "1.4.2";
  (void)healthFileMatches(text, fixed);

  plovane::Result<Job> job = decodeJob(text);
  if (!job) return 0;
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
