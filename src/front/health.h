#pragma once
// GET /health: the model the live stream uses, and "ok".
#include <boost/asio/awaitable.hpp>

#include "platform/net/http_server.h"

namespace zemlo {

boost::asio::awaitable<void> healthHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace zemlo
