#pragma once
// The two serialized writers: each message is written whole, under the
// connection's write lock, with a fresh write deadline.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/async/mutex.h"
#include "platform/net/websocket.h"
#include "stream/limits.h"
#include "stream/messages.h"

namespace zemlo::stream {

using platform::AsyncMutex;
using platform::WebSocketConn;

// The messages the bridge sends, filled as the protocol wants them.
BridgeMessage typeOnlyMsg(std::string type);  // "started", "finished"
BridgeMessage partialMsg(std::string text);
BridgeMessage finalMsg(std::string text);
BridgeMessage errorMsg(std::string error, std::string code);

boost::asio::awaitable<Status> writeBridgeMsg(WebSocketConn& conn, AsyncMutex* lock,
                                              BridgeMessage msg, const StreamLimits& limits);

boost::asio::awaitable<Status> writeDashMsg(WebSocketConn& conn, AsyncMutex* lock,
                                            nlohmann::json payload,
                                            const StreamLimits& limits);

// The same for a message already in its wire form.
boost::asio::awaitable<Status> writeWireMessage(WebSocketConn& conn, AsyncMutex* lock,
                                                std::string wire, const StreamLimits& limits);

}  // namespace zemlo::stream
