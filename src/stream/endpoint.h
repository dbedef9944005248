#pragma once
// "/v1/stream": one live transcription session per request, from the
// WebSocket upgrade to the close of both connections.
#include <string>

#include "platform/net/dialer.h"
#include "platform/net/http_server.h"
#include "stream/limits.h"

namespace zemlo::stream {

struct StreamConfig {
  std::string apiKey;
  StreamLimits limits;
  platform::DialOptions dial;
};

// The handler of "/v1/stream"; it keeps the key.
http::Handler streamHandlerWith(StreamConfig config);

}  // namespace zemlo::stream
