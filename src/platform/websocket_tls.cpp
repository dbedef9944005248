// The TLS side of the WebSocket layer: the cloud's stream and its dialling.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/url.h"
#include "platform/websocket.h"
#include "platform/websocket_conn.h"

namespace zemlo::platform {
using namespace ws_detail;

namespace {

using TlsConn = BeastWebSocket<TlsStream>;

}  // namespace

awaitable<Result<WebSocketPtr>> dialWebSocket(std::string url, HeaderList headers,
                                              DialOptions options, Clock::duration limit) {
  auto parsed = parseUrl(url);
  if (!parsed.ok()) co_return parsed.error();
  if (parsed->scheme != "wss")
    co_return Error("websocket: unsupported scheme \"" + parsed->scheme + "\"");

  // One deadline is set before the first connection step and shared by the dialling and the
  // upgrade below, so limit bounds their total: with 10 s, a dial that takes 7 s leaves 3 s for
  // the handshake.
  Deadline deadline(co_await asio::this_coro::executor, Clock::now() + limit);
  auto stream = co_await dialTls(parsed->host, parsed->port, options, deadline);
  if (!stream.ok()) co_return stream.error();

  TlsConn::Ws ws(std::move(**stream));
  configure(ws);
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& req) {
        // The user agent goes in first and set() replaces a field of the same name, so a caller's
        // own User-Agent entry takes its place.
        req.set(beast::http::field::user_agent, kUserAgent);
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  websocket::response_type res;
  // Armed only after the TLS stream has moved into ws, since the closer must act on the socket
  // that ws now owns.
  AbortScope abort(deadline, closer(beast::get_lowest_layer(ws)));
  auto [ec] = co_await ws.async_handshake(res, parsed->hostHeader(), parsed->target, noThrow);
  if (auto err = handshakeFailure(deadline, ec, res)) co_return *err;
  co_return std::make_shared<TlsConn>(std::move(ws));
}
}  // namespace zemlo::platform
