/*
 * Sets up WebSocket sessions over plain TCP from either end: one function finishes the server's
 * handshake on a socket taken over from HTTP, the other dials a loopback address as a client. Both
 * configure the stream before the handshake and move it into a shared PlainConn only after that
 * succeeds, so a caller gets an open session or an error.
 */
#include "platform/net/websocket.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <charconv>

#include "platform/net/url.h"
#include "platform/net/websocket_conn.h"

namespace zemlo::platform {
using namespace ws_detail;

namespace {

using PlainConn = BeastWebSocket<http::tcp::socket>;

}  // namespace

awaitable<Result<WebSocketPtr>> acceptWebSocket(http::Hijacked taken,
                                                const http::RequestHead& head) {
  PlainConn::Ws ws(std::move(taken.socket));
  // A client may send its first message in the packet of its upgrade.
  ws.next_layer().setReadAhead(beast::buffers_to_string(taken.buffered.data()));
  configure(ws);
  // The upgrade request was already read from the socket, so the accept is given its head instead
  // of reading one.
  beast::http::request<beast::http::empty_body> req(head);
  auto [ec] = co_await ws.async_accept(req, noThrow);
  if (ec) co_return netError("websocket accept", ec);
  co_return std::make_shared<PlainConn>(std::move(ws));
}

awaitable<Result<WebSocketPtr>> dialLoopbackWebSocket(std::string address, std::string port,
                                                      std::string target, Clock::duration limit) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec || !ip.is_loopback()) co_return Error("websocket: not a loopback address: " + address);
  unsigned portNumber = 0;
  const char* end = port.data() + port.size();
  auto parsed = std::from_chars(port.data(), end, portNumber);
  // Port 0 is refused here, though parsePort would let it through.
  if (parsed.ec != std::errc() || parsed.ptr != end || portNumber == 0 || portNumber > 65535) {
    co_return Error("websocket: bad port \"" + port + "\"");
  }

  auto executor = co_await asio::this_coro::executor;
  // One deadline spans the connect and the handshake together, not limit for each.
  Deadline deadline(executor, Clock::now() + limit);
  PlainConn::Ws ws(executor);
  configure(ws);
  AbortScope abort(deadline, closer(beast::get_lowest_layer(ws)));
  http::tcp::endpoint endpoint(ip, static_cast<unsigned short>(portNumber));
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, noThrow);
  // Checked before cec, so that running out of time is reported as a timeout whatever the connect
  // returned.
  if (deadline.expired()) co_return timeoutError("dial tcp");
  if (cec) co_return netError("dial tcp", cec);
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, joinHostPort(address, port), target, noThrow);
  if (auto err = handshakeFailure(deadline, hec, res)) co_return *err;
  co_return std::make_shared<PlainConn>(std::move(ws));
}

}  // namespace zemlo::platform
