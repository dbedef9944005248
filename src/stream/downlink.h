#pragma once
// The transcript downlink: upstream events to partial, final, finished and
// error messages for the client, with echoes of the hotword prompt and
// filler-only results dropped.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "stream/limits.h"
#include "stream/peer.h"

namespace zemlo::stream {

enum class DownlinkEnd {
  finished,  // the cloud finished the session, or closed in an orderly way
  reported,  // the cloud reported an error, and the client has been told
  failed,    // reading or relaying failed; the client has not been told
};

struct DownlinkResult {
  DownlinkEnd end = DownlinkEnd::finished;
  std::optional<Error> error;  // for reported and failed, for the log
};

boost::asio::awaitable<DownlinkResult> relayDashscopeEvents(Peer& client, Peer& cloud,
                                                            const StreamLimits& limits);

// At most the first n code points of a text (an invalid byte counts as one).
std::string_view prefixCodePoints(std::string_view s, std::size_t n);

}  // namespace zemlo::stream
