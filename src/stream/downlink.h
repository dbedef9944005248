#pragma once
// The transcript downlink: upstream events to partial, final, finished and
// error messages for the client, with echoes of the hotword prompt and
// filler-only results dropped.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "stream/limits.h"
#include "stream/writers.h"

namespace zemlo::stream {

boost::asio::awaitable<Status> relayDashscopeEvents(WebSocketConn& clientConn,
                                                    AsyncMutex& clientWriteLock,
                                                    WebSocketConn& dashConn,
                                                    const StreamLimits& limits);

// At most the first n code points of a text (an invalid byte counts as one).
std::string_view prefixCodePoints(std::string_view s, std::size_t n);

}  // namespace zemlo::stream
