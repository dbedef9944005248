/*
 * Turns a client's HTTP request into a WebSocket connection or an HTTP refusal. upgrade runs
 * checkUpgrade first, while the response writer can still answer, and only then takes over the
 * connection and hands it to acceptWebSocket with the request head. A refused client gets the
 * status and its reason phrase; the detailed text goes back to the caller as the error.
 */
#include "stream/upgrade.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>

#include "front/middleware.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"

namespace zemlo::stream {
using boost::asio::awaitable;
using platform::WebSocketPtr;

namespace {

// An upgrade refused before the hand-over: the status for the client, the
// text for the log.
struct Refusal {
  int status;
  std::string text;
};

// Compares whole items of a comma-separated value, without regard to case or surrounding blanks:
// "keep-alive, Upgrade" holds "upgrade", "upgraded" does not. An empty value holds nothing.
bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = platform::trimBlanks(item);
    if (boost::beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The order decides which refusal is reported when several apply: a POST without upgrade headers
// gets 400 for "Connection", not 405.
std::optional<Refusal> checkUpgrade(const http::Request& r) {
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(r.header("Connection"), "upgrade")) {
    return Refusal{400, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(r.header("Upgrade"), "websocket")) {
    return Refusal{400, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (r.method() != "GET") {
    return Refusal{405, std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (!headerHasToken(r.header("Sec-WebSocket-Version"), "13")) {
    return Refusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!checkOrigin(r.header("Origin"))) {
    return Refusal{403, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
  }
  auto key = platform::base64Decode(r.header("Sec-WebSocket-Key"));
  // The decoded length counts: 16 bytes are 24 characters of padded base64.
  if (!key.ok() || key->size() != 16) {
    return Refusal{400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                        "Base64 encoded value of 16-byte in length"};
  }
  return std::nullopt;
}

void refuse(http::ResponseWriter& w, const Refusal& refusal) {
  auto& h = w.header();
  // Goes out with every refusal, not just the one for a wrong version.
  h.set("Sec-WebSocket-Version", "13");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(refusal.status);
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(refusal.status));
  w.write(std::string(reason) + "\n");
}

}  // namespace

bool checkOrigin(std::string_view origin) { return originMaySpend(origin); }

awaitable<Result<WebSocketPtr>> upgrade(http::ResponseWriter& w, http::Request& r) {
  if (auto refusal = checkUpgrade(r)) {
    refuse(w, *refusal);
    co_return Error(refusal->text);
  }
  auto taken = w.hijack();
  if (!taken.ok()) {
    // refuse never sends the refusal's text, so it can stay empty; the error below has its own.
    refuse(w, {500, ""});
    co_return Error("websocket: response does not implement http.Hijacker");
  }
  co_return co_await platform::acceptWebSocket(std::move(**taken), r.head);
}

}  // namespace zemlo::stream
