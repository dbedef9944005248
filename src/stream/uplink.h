#pragma once
// The audio uplink: client audio through the speech gate to the upstream.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/limits.h"
#include "stream/writers.h"

namespace zemlo::stream {

boost::asio::awaitable<Status> relayClientAudio(WebSocketConn& clientConn, WebSocketConn& dashConn,
                                                AsyncMutex& cloudWriteLock,
                                                const StreamLimits& limits);

// The append event for one chunk, in its wire form.
std::string appendEventWire(std::int64_t seq, std::string_view chunk, std::int64_t unixMillis);

}  // namespace zemlo::stream
