/*
 * Sends one HTTPS POST and returns the reply. The call goes first over a kept connection from the
 * pool, if there is one, and then over a fresh dial if the first try brought no reply and the body
 * can be sent again. Through Outcome, exchange tells whether that second try is open and whether
 * the stream may go back to the pool. Dialing, writing and reading share one Deadline, so a second
 * try gets just the time that is left, and a cancel trips the same object.
 */
#include "platform/net/https_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "platform/net/connection_pool.h"
#include "platform/net/net_error.h"
#include "platform/async/aliases.h"
#include "platform/net/proxy.h"
#include "platform/net/url.h"

namespace zemlo::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;

namespace {

// When the deadline ends a call, ec shows just how the operation broke off, so the deadline is
// asked for the cause first, and cancellation comes before expiry.
Error callError(const Deadline& deadline, std::string_view step, const beast::error_code& ec) {
  if (deadline.tripped()) return Error("context canceled");
  if (deadline.expired()) return timeoutError(step);
  return netError(step, ec);
}

template <class Body>
void setHead(bhttp::request<Body>& req, const Url& url, const HttpsPost& call) {
  req.set(bhttp::field::host, url.hostHeader());
  req.set(bhttp::field::user_agent, "zemlo");
  // set replaces, so a caller's header overrides the Host or User-Agent above, and the last one
  // wins when a name repeats.
  for (const auto& [name, value] : call.headers) req.set(name, value);
}

// The head with the producer's length, then its bytes as they come.
awaitable<Status> writeProduced(TlsStream& stream, const Url& url, HttpsPost& call,
                                Deadline& deadline) {
  BodyProducer& producer = *call.producer;
  bhttp::request<bhttp::empty_body> head{bhttp::verb::post, url.target, 11};
  setHead(head, url, call);
  head.content_length(producer.size());
  bhttp::request_serializer<bhttp::empty_body> serializer(head);
  auto [headError, headWritten] = co_await bhttp::async_write_header(stream, serializer, noThrow);
  if (headError) co_return callError(deadline, "write request", headError);

  constexpr std::size_t kPiece = 64 * 1024;
  auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  std::uint64_t sent = 0;
  for (;;) {
    auto got = producer.read({piece.get(), kPiece});
    if (!got.ok()) co_return got.error();
    if (*got == 0) break;
    sent += *got;
    // Stops before the surplus piece is written. With 100 bytes announced and pieces of 60 and 50,
    // sent becomes 110, the first 60 have gone out, and the check after the loop fails the call.
    if (sent > producer.size()) break;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece.get(), *got), noThrow);
    if (ec) co_return callError(deadline, "write request", ec);
  }
  if (sent != producer.size()) {
    co_return Error("request body of " + std::to_string(sent) + " bytes, announced " +
                    std::to_string(producer.size()));
  }
  co_return std::nullopt;
}

awaitable<Status> writeRequest(TlsStream& stream, const Url& url, HttpsPost& call,
                               Deadline& deadline) {
  if (call.producer != nullptr) co_return co_await writeProduced(stream, url, call, deadline);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.target, 11};
  setHead(req, url, call);
  req.body() = call.body;  // kept: the call may go again on a fresh connection
  req.prepare_payload();
  auto [ec, written] = co_await bhttp::async_write(stream, req, noThrow);
  if (ec) co_return callError(deadline, "write request", ec);
  co_return std::nullopt;
}

// What one exchange on one connection came to.
struct Outcome {
  Result<HttpsResponse> result = Error("no exchange");
  // Failed before any byte of a reply came, as on a connection that the
  // server had closed: the server cannot have acted on the request.
  bool noReply = false;
  // The reply was read whole and the server keeps the connection open.
  bool reusable = false;
};

// stream_truncated is how Asio reports a peer that closed TCP without a TLS close_notify; it
// counts as gone just like a plain end of stream.
bool isConnectionGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

awaitable<Outcome> exchange(TlsStream& stream, const Url& url, HttpsPost& call,
                            Deadline& deadline) {
  Outcome out;
  AbortScope abort(deadline, closer(beast::get_lowest_layer(stream)));
  // Awaited on its own line: g++ 12 miscompiles co_await inside a condition.
  Status written = co_await writeRequest(stream, url, call, deadline);
  if (written) {
    out.result = *written;
    out.noReply = !deadline.expired() && !deadline.tripped();
    co_return out;
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  auto [headError, headRead] = co_await bhttp::async_read_header(stream, buffer, parser, noThrow);
  if (headError) {
    out.result = callError(deadline, "read response", headError);
    // Another try needs all of this: not one byte of a reply parsed, no time limit or cancel
    // behind the failure, and an error that means a closed connection. A malformed reply is
    // therefore returned as an error.
    out.noReply = !parser.got_some() && !deadline.expired() && !deadline.tripped() &&
                  isConnectionGone(headError);
    co_return out;
  }
  HttpsResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  auto [readError, read] = co_await bhttp::async_read(stream, buffer, parser, noThrow);
  // The status has arrived, so a failure from here on goes into bodyError beside the part of the
  // body that came, and result still counts as a response.
  if (readError) response.bodyError = callError(deadline, {}, readError);
  // A kept stream must stand exactly at the end of a reply; leftover body bytes would be taken for
  // the head of the next one.
  out.reusable = !readError && parser.is_done() && parser.get().keep_alive();
  response.body = std::move(parser.get().body());
  out.result = std::move(response);
  co_return out;
}

// Not a mere question: it rewinds the producer. dialAndExchange therefore asks only after noReply
// is known to be true.
bool canSendAgain(HttpsPost& call) {
  return call.producer == nullptr || call.producer->rewind();
}

awaitable<Result<HttpsResponse>> dialAndExchange(const Url& url, HttpsPost& call,
                                                 Deadline& deadline) {
  auto& pool = ConnectionPool::of(co_await asio::this_coro::executor);
  auto key = ConnectionPool::keyFor(url.host, url.port, call.dial);
  // Without a key the pool is neither asked nor given the stream afterwards, and the call dials
  // afresh.
  if (auto kept = key ? pool.take(*key) : nullptr) {
    Outcome outcome = co_await exchange(*kept, url, call, deadline);
    if (outcome.reusable) pool.keep(*key, std::move(kept));
    if (!outcome.noReply || !canSendAgain(call)) co_return std::move(outcome.result);
  }
  auto stream = co_await dialTls(url.host, url.port, call.dial, deadline);
  if (!stream.ok()) {
    if (deadline.tripped()) co_return Error("context canceled");
    co_return stream.error();
  }
  // The outcome on a fresh connection is final: noReply is not looked at again, so a call is tried
  // twice at most.
  Outcome outcome = co_await exchange(**stream, url, call, deadline);
  if (outcome.reusable && key) pool.keep(*key, std::move(*stream));
  co_return std::move(outcome.result);
}

}  // namespace

awaitable<Result<HttpsResponse>> httpsPost(HttpsPost call) {
  auto url = parseUrl(call.url);
  if (!url.ok()) co_return url.error();
  const std::string prefix = "Post \"" + call.url + "\"";
  if (url->scheme != "https") co_return Error(prefix + ": unsupported protocol scheme");

  Deadline deadline(co_await asio::this_coro::executor, Clock::now() + call.timeout);
  if (call.cancel.is_connected()) {
    call.cancel.assign([&deadline](asio::cancellation_type) { deadline.trip(); });
  }
  auto result = co_await dialAndExchange(*url, call, deadline);
  // The handler in the slot refers to the local deadline, so it must go before this coroutine
  // ends; a later emit would otherwise reach a destroyed object.
  if (call.cancel.is_connected()) call.cancel.clear();
  if (!result.ok()) co_return result.error().wrap(prefix);
  co_return result;
}

}  // namespace zemlo::platform
