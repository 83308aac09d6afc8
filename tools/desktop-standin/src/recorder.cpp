// The --record file and the JSON helpers shared by both listeners.

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "plovane/common/file_io.h"
#include "plovane/common/utf8.h"
#include "standin.h"

namespace plovane::standin {

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

Status Recorder::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::system(errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void Recorder::write(const boost::json::value& line) {
  if (fd_ < 0) return;
  // One write per line: with O_APPEND the line lands whole at the end of the file.
  std::string text = boost::json::serialize(line);
  text.push_back('\n');
  (void)writeAll(fd_, text);
}

std::string validUtf8(std::string_view text) { return toValidUtf8(text); }

// Boost.JSON: a strict parser that validates UTF-8 and bounds nesting, so no input can crash us.
std::optional<boost::json::value> parseJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace plovane::standin
