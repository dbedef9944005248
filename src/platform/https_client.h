#pragma once
// One-call HTTPS client: a POST with one overall time limit (connect, send,
// reply headers and the whole body) and optional cancellation.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <string>

#include "platform/dialer.h"
#include "platform/error.h"
#include "platform/websocket.h"

namespace zemlo::platform {

struct HttpsResponse {
  int status = 0;
  std::string body;
};

struct HttpsPost {
  std::string url;
  HeaderList headers;
  std::string body;
  Clock::duration timeout = std::chrono::seconds(60);
  // When emitted, the call ends at once with "context canceled".
  boost::asio::cancellation_slot cancel;
  DialOptions dial;
};

inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// Any status comes back as a response; errors are failures to get one.
boost::asio::awaitable<Result<HttpsResponse>> httpsPost(HttpsPost call);

}  // namespace zemlo::platform
