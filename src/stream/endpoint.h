#pragma once
// "/v1/stream": one live transcription session per request, from the
// WebSocket upgrade to the close of both connections.
#include <string>

#include "platform/dialer.h"
#include "platform/http_server.h"
#include "stream/limits.h"

namespace zemlo::stream {

struct StreamConfig {
  std::string apiKey;
  StreamLimits limits;
  platform::DialOptions dial;
};

http::Handler streamHandler(std::string apiKey);
// The same with other limits or dial options, for in-process tests.
http::Handler streamHandlerWith(StreamConfig config);

// The upgrade's origin check: no origin, or an allowed one.
bool checkOrigin(std::string_view origin);

}  // namespace zemlo::stream
