#pragma once
// The audio uplink: client audio through the speech gate to the upstream.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/limits.h"
#include "stream/peer.h"

namespace zemlo::stream {

// Ends with no error on the client's stop (after the commit and finish
// events) or an orderly close.
boost::asio::awaitable<Status> relayClientAudio(Peer& client, Peer& cloud,
                                                const StreamLimits& limits);

// The append event for one chunk, in its wire form.
std::string appendEventWire(std::int64_t seq, std::string_view chunk, std::int64_t unixMillis);

}  // namespace zemlo::stream
