/*
 * Runs one POST over a new TLS connection: check the URL, dial, write the request, read the reply.
 * A single Deadline, made before the dial, is passed by reference through the steps, so time spent
 * connecting is taken from what is left for the exchange. Cancelling trips that same Deadline, so
 * failures are checked against it before their own error is reported.
 */
#include "platform/https_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/net_error.h"
#include "platform/url.h"

namespace zemlo::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;

namespace {

constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// The deadline is asked before ec is used, so a cancelled or late call is reported as that,
// whatever code the I/O ended with. Cancellation wins when both hold.
Error callError(const Deadline& deadline, std::string_view step, const beast::error_code& ec) {
  if (deadline.tripped()) return Error("context canceled");
  if (deadline.expired()) return timeoutError(step);
  return netError(step, ec);
}

bhttp::request<bhttp::string_body> buildRequest(const Url& url, HttpsPost& call) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, url.target, 11};
  req.set(bhttp::field::host, url.hostHeader());
  req.set(bhttp::field::user_agent, "zemlo");
  // set() replaces a field of the same name, so a caller's header overrides the Host or User-Agent
  // above.
  for (const auto& [name, value] : call.headers) req.set(name, value);
  // Moves the body out of call, so a call can be sent only once. prepare_payload() has to follow,
  // as it derives Content-Length from the body.
  req.body() = std::move(call.body);
  req.prepare_payload();
  return req;
}

awaitable<Result<HttpsResponse>> exchange(TlsStream& stream, const Url& url, HttpsPost& call,
                                          Deadline& deadline) {
  AbortScope abort(deadline, closer(beast::get_lowest_layer(stream)));
  auto req = buildRequest(url, call);
  auto [writeError, written] = co_await bhttp::async_write(stream, req, noThrow);
  if (writeError) co_return callError(deadline, "write request", writeError);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Set before the read starts: a body over 16777216 bytes ends it with an error instead of
  // growing further.
  parser.body_limit(kMaxResponseBody);
  auto [readError, read] = co_await bhttp::async_read(stream, buffer, parser, noThrow);
  if (readError) co_return callError(deadline, "read response", readError);
  auto res = parser.release();
  co_return HttpsResponse{static_cast<int>(res.result_int()), std::move(res.body())};
}

awaitable<Result<HttpsResponse>> dialAndExchange(const Url& url, HttpsPost& call,
                                                 Deadline& deadline) {
  auto stream = co_await dialTls(url.host, url.port, call.dial, deadline);
  if (!stream.ok()) {
    if (deadline.tripped()) co_return Error("context canceled");
    co_return stream.error();
  }
  co_return co_await exchange(**stream, url, call, deadline);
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
  // The handler refers to the local deadline, so it must leave the slot before this coroutine
  // ends; a later emit would otherwise reach a destroyed object.
  if (call.cancel.is_connected()) call.cancel.clear();
  if (!result.ok()) co_return result.error().wrap(prefix);
  co_return result;
}

}  // namespace zemlo::platform
