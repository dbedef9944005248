#pragma once
// The audio uplink: client audio through the speech gate to the upstream.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/limits.h"
#include "stream/messages.h"
#include "stream/peer.h"

namespace zemlo::stream {

// Ends with no error on the client's stop (after the commit and finish
// events) or an orderly close.
boost::asio::awaitable<Status> relayClientAudio(Peer& client, Peer& cloud,
                                                const StreamLimits& limits);

// The append event for one chunk, in its wire form.
std::string appendEventWire(std::int64_t seq, std::string_view chunk, std::int64_t unixMillis);

// The same for a chunk already in base64, which goes on the wire as given:
// it must be canonical (isCanonicalBase64), as that needs no JSON escaping
// and is what appendEventWire would write for its bytes.
std::string appendEventWireBase64(std::int64_t seq, std::string_view base64,
                                  std::int64_t unixMillis);

// A session's audio on its way up: silent chunks are counted and dropped
// until the first loud one; from then on every chunk goes up, numbered.
class AudioUplink {
 public:
  // The append event for one client message; none for a message that is not
  // usable audio or a chunk held back before speech. The event is counted as
  // sent: a session ends when a send fails.
  std::optional<std::string> appendEventFor(const ClientMessage& msg, std::int64_t unixMillis);

 private:
  bool admit(std::string_view chunk);

  std::int64_t seq_ = 0;
  bool speechStarted_ = false;
};

}  // namespace zemlo::stream
