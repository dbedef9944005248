#pragma once
// Session set-up: the client's start message, the upstream connection, and
// the upstream session configuration up to "started".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/net/dialer.h"
#include "stream/errors.h"
#include "stream/limits.h"
#include "stream/messages.h"
#include "stream/peer.h"

namespace zemlo::stream {

boost::asio::awaitable<Result<ClientMessage>> waitClientStart(Peer& client,
                                                              const StreamLimits& limits);

boost::asio::awaitable<Result<platform::WebSocketPtr>> dialDashScopeWS(
    const std::string& apiKey, const StreamLimits& limits, platform::DialOptions dial = {});

// A connection made ready in the background for the next session's dial;
// called once a session is set up, so it never delays one.
boost::asio::awaitable<void> warmNextSession(platform::DialOptions dial);

// Configures the upstream session and tells the client "started".
boost::asio::awaitable<std::optional<SessionFailure>> setupSession(Peer& client, Peer& cloud,
                                                                   const StreamLimits& limits);

// The "session.update" event for a corpus text, at a given wall-clock time.
nlohmann::json sessionUpdateEvent(const std::string& corpus, std::int64_t unixMillis);

}  // namespace zemlo::stream
