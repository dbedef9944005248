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

http::Handler streamHandler(std::string apiKey);
// The same with other limits or dial options, for in-process tests.
http::Handler streamHandlerWith(StreamConfig config);

}  // namespace zemlo::stream
