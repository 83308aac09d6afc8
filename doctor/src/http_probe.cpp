/*
 * Makes one GET through the Safari bridge's exchange code and interprets the answer. httpGet
 * passes the secrets on unchanged, repeats included; isRefused and admitted test the answer, and
 * describe words it, giving only the size of the body.
 */
#include "http_probe.h"

#include <boost/asio/error.hpp>

namespace plovane::doctor {

namespace {

// Keeps one decimal and cuts the rest: 1500 ms gives 1.5 s, 1050 ms gives 1.0 s and 2000 ms gives
// 2 s.
std::string seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 / 100);
  return text + " s";
}

}  // namespace

safari::DesktopAnswer httpGet(std::uint16_t port, std::string_view target, const std::vector<std::string>& secrets) {
  return safari::exchangeWithDesktopNow(port, safari::DesktopRequest{"GET", std::string(target), std::nullopt, secrets});
}

bool isRefused(const safari::DesktopAnswer& answer) {
  return answer.end == safari::DesktopAnswer::End::transport &&
         answer.transportError == boost::asio::error::connection_refused;
}

bool admitted(const safari::DesktopAnswer& answer) {
  return answer.end == safari::DesktopAnswer::End::answered && answer.status >= 200 && answer.status <= 299;
}

std::string describe(const safari::DesktopAnswer& answer) {
  using End = safari::DesktopAnswer::End;
  switch (answer.end) {
    case End::answered:
      return "status " + std::to_string(answer.status) + ", " + std::to_string(answer.body.size()) + "-byte body";
    case End::unusable:
      return std::string("an answer the Safari bridge refuses: ") + answer.refusal;
    case End::transport:
      break;
  }
  // Only transport failures get here. Refusal, timeout and end of file have their own wording; any
  // other error falls through to the library's message.
  if (isRefused(answer)) return "connection refused";
  if (answer.timedOut())
    return "no data for " + seconds(safari::kTimeoutIntervalForRequest) + " (or no whole answer within " +
           seconds(safari::kTimeoutIntervalForResource) + "): the Safari bridge gives up";
  if (answer.transportError == boost::asio::error::eof) return "closed without an answer";
  return "the connection failed (" + answer.transportError.message() + ")";
}

}  // namespace plovane::doctor
