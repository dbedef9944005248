#pragma once
// The service's route table behind its middleware, as zemlo serves it.
#include "platform/net/http_server.h"
#include "stream/endpoint.h"

namespace zemlo {

http::Handler serviceHandler(stream::StreamConfig streamConfig);

}  // namespace zemlo
