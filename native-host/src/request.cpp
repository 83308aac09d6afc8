#include "plovane/host/request.h"

#include <thread>

#include "plovane/host/json_record.h"
#include "plovane/host/launcher.h"

namespace plovane::host {

Result<nativeRequest> decodeNativeRequest(std::string_view text) {
  nativeRequest request;
  Status decoded = decodeJsonRecord(text, [&](std::string_view key, const JsonToken& value) {
    switch (matchJsonField(key, {"id", "route", "method", "body", "launchApp", "chunkId", "part",
                                 "totalParts", "chunkData"})) {
      case 0: return assignJsonString(value, request.ID);
      case 1: return assignJsonString(value, request.Route);
      case 2: return assignJsonString(value, request.Method);
      case 3: assignJsonRaw(value, request.Body); return true;
      case 4: return assignJsonBoolean(value, request.LaunchApp);
      case 5: return assignJsonString(value, request.ChunkID);
      case 6: return assignJsonInteger(value, request.Part);
      case 7: return assignJsonInteger(value, request.TotalParts);
      case 8: return assignJsonString(value, request.ChunkData);
      default: return true;
    }
  });
  if (!decoded) return decoded.error();
  return request;
}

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

replyRecord handleOne(std::string_view payload, std::string_view extensionID) {
  static const RequestHandlerHooks realWorld;
  return handleOne(payload, extensionID, realWorld);
}

replyRecord handleOne(std::string_view payload, std::string_view extensionID, const RequestHandlerHooks& hooks) {
  auto request = decodeNativeRequest(payload);
  if (!request) return invalidJsonReply();
  const bool launchAllowed = request->LaunchApp || request->Route == kLaunchRoute;

  // Every attempt reads the descriptor again, so a restarted desktop application is found;
  // only the token in the envelope changes between attempts.
  ipcEnvelope envelope = buildEnvelope(std::move(*request), "", extensionID);
  const auto attempt = [&]() -> std::optional<ipcResponse> {
    auto descriptor = hooks.readDescriptor();
    if (!descriptor) return std::nullopt;
    envelope.Token = descriptor->Token;
    auto response = hooks.forward(*descriptor, envelope);
    if (!response) return std::nullopt;
    return std::move(*response);
  };

  std::optional<ipcResponse> response = attempt();
  if (!response && launchAllowed) {
    const Status launched = hooks.launch ? hooks.launch() : launchDesktop();
    if (launched) {
      const auto deadline = std::chrono::steady_clock::now() + hooks.retryWindow;
      while (!response && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(hooks.retryPause);
        response = attempt();
      }
    }
  }
  if (!response) return unavailableReply();
  if (response->Body.empty()) return {response->Status, kEmptyAnswerBody};
  return {response->Status, std::move(response->Body)};
}

}  // namespace plovane::host
