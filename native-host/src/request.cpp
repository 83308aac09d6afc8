/*
 * Answers one message from the browser. handleOne decodes the payload, builds one envelope from it
 * and tries to pass that on through a DesktopLink; if this fails and the request allows it, the
 * application is started and the attempt repeated until the retry window closes. Failures become
 * fixed replies, so the caller gets a record to send in these cases too. The link and the clock
 * are passed in, which lets the retry logic run without a real application or real waiting.
 */
#include "plovane/host/request.h"


#include "plovane/host/json_record.h"
#include "plovane/host/launcher.h"

namespace plovane::host {

Result<nativeRequest> decodeNativeRequest(std::string_view text) {
  static const JsonField<nativeRequest> kFields[] = {
      jsonField("id", &nativeRequest::ID),
      jsonField("route", &nativeRequest::Route),
      jsonField("method", &nativeRequest::Method),
      jsonRawField("body", &nativeRequest::Body),
      jsonField("launchApp", &nativeRequest::LaunchApp),
      jsonField("chunkId", &nativeRequest::ChunkID),
      jsonField("part", &nativeRequest::Part),
      jsonField("totalParts", &nativeRequest::TotalParts),
      jsonField("chunkData", &nativeRequest::ChunkData),
  };
  nativeRequest request;
  if (Status decoded = decodeJsonFields<nativeRequest>(text, request, kFields); !decoded) return decoded.error();
  return request;
}

// Takes the request by value so that its strings, which may be large, can be moved and not copied.
ipcEnvelope buildEnvelope(nativeRequest request, std::string_view token, std::string_view extensionID) {
  ipcEnvelope envelope;
  envelope.ID = std::move(request.ID);
  envelope.Token = token;
  envelope.ExtensionID = extensionID;
  envelope.Route = std::move(request.Route);
  envelope.Method = request.Method.empty() ? std::string(kDefaultMethod) : std::move(request.Method);
  envelope.Body = std::move(request.Body);
  envelope.ChunkID = std::move(request.ChunkID);
  envelope.Part = request.Part;
  envelope.TotalParts = request.TotalParts;
  envelope.ChunkData = std::move(request.ChunkData);
  return envelope;
}

namespace {

class RealDesktopLink final : public DesktopLink {
 public:
  // The qualifier matters: without it the call would find this method again and recurse.
  Result<ipcDescriptor> readDescriptor() override { return host::readDescriptor(); }
  Result<ipcResponse> forward(const ipcDescriptor& descriptor, const ipcEnvelope& envelope) override {
    return forwardOnce(descriptor, envelope);
  }
  Status launch() override { return launchDesktop(); }
};

}  // namespace

DesktopLink& realDesktopLink() {
  static RealDesktopLink link;
  return link;
}

replyRecord handleOne(std::string_view payload, std::string_view extensionID) {
  return handleOne(payload, extensionID, realDesktopLink(), steadyClock());
}

replyRecord handleOne(std::string_view payload, std::string_view extensionID, DesktopLink& link, Clock& clock,
                      RetryPolicy policy) {
  auto request = decodeNativeRequest(payload);
  if (!request) return invalidJsonReply();
  // Read before the request is moved into the envelope, which may leave Route empty.
  const bool launchAllowed = request->LaunchApp || request->Route == kLaunchRoute;

  // Every attempt reads the descriptor again, so a restarted desktop application is found;
  // only the token in the envelope changes between attempts.
  ipcEnvelope envelope = buildEnvelope(std::move(*request), "", extensionID);
  // An unreadable descriptor and a failed exchange both come back as no response. An answer with
  // an error status is still a response and is not retried.
  const auto attempt = [&]() -> std::optional<ipcResponse> {
    auto descriptor = link.readDescriptor();
    if (!descriptor) return std::nullopt;
    envelope.Token = descriptor->Token;
    auto response = link.forward(*descriptor, envelope);
    if (!response) return std::nullopt;
    return std::move(*response);
  };

  std::optional<ipcResponse> response = attempt();
  // The order of the tests starts the application at most once, and only after a first attempt has
  // failed.
  if (!response && launchAllowed && link.launch()) {
    const auto deadline = clock.now() + policy.window;
    // The deadline is checked before each pause, so the last attempt can run past it: with a
    // window of 1000 ms, a pause of 300 ms and instant attempts, tries follow at 300, 600, 900 and
    // 1200 ms.
    while (!response && clock.now() < deadline) {
      clock.sleepFor(policy.pause);
      response = attempt();
    }
  }
  if (!response) return unavailableReply();
  // An empty body is replaced, but the status of the answer is kept.
  if (response->Body.empty()) return {response->Status, kEmptyAnswerBody};
  return {response->Status, std::move(response->Body)};
}

}  // namespace plovane::host
