// GET /connections: the answer fed to its decoder as it arrives.
#include "controller/controller.h"

#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/logging.h"

namespace tarvo {
namespace {

// GET /connections, each piece of the answer fed to `decoder` as it arrives.
Result<ClashConnections> fetchInto(ConnectionsDecoder& decoder, const std::string& controllerUrl,
                                   std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = controllerUrl + "/connections";
  request.timeout = timeout;
  auto status =
      httpStream(request, [&decoder](std::string_view piece) { return decoder.feed(piece); });
  if (!status) {
    // The one failure worth a line: the controller is up and answers, yet nothing is counted.
    if (decoder.overLimit()) {
      logLine("Warning: /connections answer refused: " + status.error().message);
    }
    return std::unexpected(status.error());
  }
  return decoder.finish();
}

}  // namespace

Result<ClashConnections> fetchConnections(const std::string& controllerUrl,
                                          std::chrono::milliseconds timeout) {
  ConnectionsDecoder decoder;
  return fetchInto(decoder, controllerUrl, timeout);
}

Result<ClashConnections> visitConnections(const std::string& controllerUrl,
                                          const ConnectionVisitor& onConnection,
                                          std::chrono::milliseconds timeout,
                                          const ConnectionsLimits& limits) {
  ConnectionsDecoder decoder(onConnection, limits);
  return fetchInto(decoder, controllerUrl, timeout);
}

}  // namespace tarvo
