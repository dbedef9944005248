#pragma once
// The service's route table behind its middleware, as zemlo serves it.
#include <string>

#include "platform/net/dialer.h"
#include "platform/net/http_server.h"
#include "stream/limits.h"

namespace zemlo {

struct ServiceConfig {
  std::string apiKey;
  platform::DialOptions dial;  // every upstream call: stream, one-shot and refine
  std::string tempDir;         // where one-shot uploads spill
  stream::StreamLimits streamLimits{};
};

http::Handler serviceHandler(ServiceConfig config);

}  // namespace zemlo
