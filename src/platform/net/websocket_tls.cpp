// The TLS side of the WebSocket layer: the cloud's stream and its dialling.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "platform/net/spare_connection.h"
#include "platform/net/url.h"
#include "platform/net/websocket.h"
#include "platform/net/websocket_conn.h"

namespace zemlo::platform {
using namespace ws_detail;

namespace {

using TlsConn = BeastWebSocket<TlsStream>;

struct Upgraded {
  Result<WebSocketPtr> conn;
  bool noReply = false;  // the connection ended before any reply came
};

// Takes over a connected TLS stream and runs the client handshake on it. On failure the stream is
// destroyed with this coroutine; on success it moves into the returned connection.
awaitable<Upgraded> upgrade(std::unique_ptr<TlsStream> stream, const Url& url,
                            const HeaderList& headers, Deadline& deadline) {
  TlsConn::Ws ws(std::move(*stream));
  configure(ws);
  // The decorator holds its own copy of the headers. Since set replaces a field of the same name,
  // a caller's User-Agent overrides the default and a repeated name keeps its last value.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  AbortScope abort(deadline, closer(beast::get_lowest_layer(ws)));
  auto [ec] = co_await ws.async_handshake(res, url.hostHeader(), url.target, noThrow);
  // The deadline is checked before the error code, so a handshake that completes just as time runs
  // out still counts as a timeout.
  if (auto err = handshakeFailure(deadline, ec, res)) {
    co_return Upgraded{*err, !deadline.expired() && endedWithoutReply(ec)};
  }
  co_return Upgraded{WebSocketPtr(std::make_shared<TlsConn>(std::move(ws)))};
}

// A spare that proved dead at the upgrade costs a fresh dial, not an error.
awaitable<std::optional<Result<WebSocketPtr>>> upgradeOnSpare(
    const std::optional<SpareConnection::Key>& key, const Url& url, const HeaderList& headers,
    Deadline& deadline) {
  // An empty result tells dialWebSocket to dial afresh; anything else is final, even an error such
  // as a declined upgrade.
  if (!key) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto spare = co_await SpareConnection::of(executor).take(*key);
  if (!spare) co_return std::nullopt;
  auto upgraded = co_await upgrade(std::move(spare), url, headers, deadline);
  if (upgraded.noReply) co_return std::nullopt;
  co_return std::move(upgraded.conn);
}

}  // namespace

awaitable<Result<WebSocketPtr>> dialWebSocket(std::string url, HeaderList headers,
                                              DialOptions options, Clock::duration limit) {
  auto parsed = parseUrl(url);
  if (!parsed.ok()) co_return parsed.error();
  if (parsed->scheme != "wss")
    co_return Error("websocket: unsupported scheme \"" + parsed->scheme + "\"");

  // One deadline covers both attempts: with a limit of 45 s, a spare that fails after 5 s leaves
  // 40 s for the fresh dial.
  Deadline deadline(co_await asio::this_coro::executor, Clock::now() + limit);
  std::optional<SpareConnection::Key> key;
  if (options.warmSpare) key = ConnectionPool::keyFor(parsed->host, parsed->port, options);
  auto conn = co_await upgradeOnSpare(key, *parsed, headers, deadline);
  if (!conn) {
    auto stream = co_await dialTls(parsed->host, parsed->port, options, deadline);
    if (!stream.ok()) co_return stream.error();
    auto fresh = co_await upgrade(std::move(*stream), *parsed, headers, deadline);
    // noReply is not looked at here, so a fresh connection that ends without a reply is an error
    // and there is no third attempt.
    conn = std::move(fresh.conn);
  }
  co_return std::move(*conn);
}

awaitable<void> prepareSpare(std::string url, DialOptions options) {
  auto parsed = parseUrl(url);
  if (!parsed.ok() || parsed->scheme != "wss") co_return;
  auto key = ConnectionPool::keyFor(parsed->host, parsed->port, options);
  // Without a key there is nothing to file the connection under, and dialWebSocket would not look
  // for one either.
  if (!key) co_return;
  auto executor = co_await asio::this_coro::executor;
  SpareConnection::of(executor).prepare(executor, std::move(*key), std::move(options));
}
}  // namespace zemlo::platform
