#pragma once
// A WebSocket connection, server or client side, with the semantics the
// stream session relies on: independent read and write deadlines, a read
// that passes its deadline leaves the connection writable, and the first
// failure of a direction sticks to it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/aliases.h"
#include "platform/net/dialer.h"
#include "platform/error.h"
#include "platform/net/http_server.h"

namespace zemlo::platform {

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  // Each deadline governs the operations that follow; max() means none.
  virtual void setReadDeadline(Clock::time_point at) = 0;
  virtual void setWriteDeadline(Clock::time_point at) = 0;

  // The next data message, text or binary. A passed deadline fails with
  // "i/o timeout"; a received close frame with "websocket: close N (...)",
  // whatever the connection does afterwards: the reply frame is written and
  // the connection closed at once. After a failure every read fails at
  // once with the same error.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;

  // One whole text message. One writer at a time; after a failure every
  // write fails at once with the same error.
  virtual boost::asio::awaitable<Status> writeText(std::string message) = 0;

  // Sends a close frame, bounded by its own deadline; may overlap a write.
  // Returns once the frame is written, without waiting for the echo.
  virtual boost::asio::awaitable<Status> writeClose(int code, std::string reason,
                                                    Clock::time_point deadline) = 0;

  // Drops the connection without a close frame; pending operations end.
  virtual void close() = 0;
};

using WebSocketPtr = std::shared_ptr<WebSocketConn>;

// The server side of the opening handshake on a connection taken over from
// the HTTP server; the 101 reply is written here. Bytes the server read
// past the request head are the first the connection reads.
boost::asio::awaitable<Result<WebSocketPtr>> acceptWebSocket(http::Hijacked taken,
                                                             const http::RequestHead& head);

inline constexpr std::chrono::seconds kWebSocketHandshakeLimit{45};

// Dials a wss URL. The whole opening handshake (lookup, connect, proxy,
// TLS, upgrade) is bounded by `limit`. A refusal with an HTTP response
// carries its status (httpStatusOf).
boost::asio::awaitable<Result<WebSocketPtr>> dialWebSocket(
    std::string url, HeaderList headers, DialOptions options = {},
    Clock::duration limit = kWebSocketHandshakeLimit);

// Dials one TLS connection to url's host in the background, for the next
// dialWebSocket there with DialOptions::warmSpare set (SpareConnection).
boost::asio::awaitable<void> prepareSpare(std::string url, DialOptions options);

// Dials plain ws to a loopback address literal (no lookup, no proxy, no
// TLS): how local tools reach zemlo itself. Bounded like dialWebSocket.
boost::asio::awaitable<Result<WebSocketPtr>> dialLoopbackWebSocket(std::string address,
                                                                   std::string port,
                                                                   std::string target,
                                                                   Clock::duration limit);

}  // namespace zemlo::platform
