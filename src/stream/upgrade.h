#pragma once
// The server side of the client's upgrade on /v1/stream: the checks, and
// the refusals worded as the client's WebSocket library words them.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/error.h"
#include "platform/net/http_server.h"
#include "platform/net/websocket.h"

namespace zemlo::stream {

// Whether a page of this origin may open a session (none, or an allowed one).
bool checkOrigin(std::string_view origin);

// Checks the request and answers 101, or refuses it and fails with the
// text for the log.
boost::asio::awaitable<Result<platform::WebSocketPtr>> upgrade(http::ResponseWriter& w,
                                                               http::Request& r);

}  // namespace zemlo::stream
