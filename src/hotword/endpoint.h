#pragma once
// POST /v1/reload-hotwords: reads the hotword file again.
#include <boost/asio/awaitable.hpp>

#include "platform/net/http_server.h"

namespace zemlo {

boost::asio::awaitable<void> reloadHotwordsHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace zemlo
