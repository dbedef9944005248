#pragma once
// One-call HTTPS client: a POST with one overall time limit (connect, send,
// reply headers and the whole body) and optional cancellation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/net/dialer.h"
#include "platform/error.h"
#include "platform/net/websocket.h"

namespace zemlo::platform {

struct HttpsResponse {
  int status = 0;
  std::string body;
  // Set when the head of the reply arrived but reading its body failed
  // (time limit, cancellation, connection lost); body holds what came.
  std::optional<Error> bodyError;
};

// A request body made while it is sent, for bodies too large to hold whole:
// its exact length first, then its bytes in order.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  virtual std::uint64_t size() const = 0;
  // The next bytes into out (never empty); 0 only once size() bytes came.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
  // Starts again from the first byte, for a call sent again on a fresh
  // connection; false when the bytes cannot be made again.
  virtual bool rewind() { return false; }
};

struct HttpsPost {
  std::string url;
  HeaderList headers;
  std::string body;
  // When set, the body is made by it instead (it must outlive the call).
  BodyProducer* producer = nullptr;
  Clock::duration timeout = std::chrono::seconds(60);
  // When emitted, the call ends at once with "context canceled".
  boost::asio::cancellation_slot cancel;
  DialOptions dial;
};

inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// Any status comes back as a response; errors are failures to get one.
// Connections are kept alive between calls (see ConnectionPool). A kept
// connection that the server had closed meanwhile costs one fresh dial
// within the same time limit, when the request can be sent again.
boost::asio::awaitable<Result<HttpsResponse>> httpsPost(HttpsPost call);

}  // namespace zemlo::platform
