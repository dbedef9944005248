/*
 * Reads an HTTP request for the connection loop: body bytes come through Beast's parser into the
 * caller's span, and a request target is split into path and query. A ServerBody remembers its
 * first failure and whether the client still awaits "100 Continue"; reading, watching and draining
 * all act on these two and on whether the parser is done. The peer can be watched once the body
 * has ended, and the drain runs after the handler has returned.
 */
#include "platform/net/http_request.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <vector>

#include "platform/async/aliases.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"

namespace zemlo::http {
using asio::awaitable;
using platform::noThrow;

namespace {

// What a handler left unread is discarded up to this much to keep the
// connection; beyond it the connection is closed instead.
constexpr std::size_t kDrainLimit = 256 * 1024;

Result<std::string> decodePath(std::string_view s) {
  std::size_t badAt = 0;
  auto decoded = platform::percentDecode(s, &badAt);
  if (!decoded) return Error("invalid URL escape \"" + std::string(s.substr(badAt, 3)) + "\"");
  return std::move(*decoded);
}

}  // namespace

struct ServerBody::WatchState {
  std::function<void()> onGone;  // null once called or stopped
  asio::cancellation_signal stop;
};

awaitable<Result<std::size_t>> ServerBody::read(std::span<char> out) {
  if (failed_) co_return *failed_;
  if (out.empty() || parser_.is_done()) co_return std::size_t{0};
  if (mustContinue_) {
    // Cleared before the write, so the interim reply is sent at most once and bodyWithheld turns
    // false even if the write fails.
    mustContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), noThrow);
    if (ec) co_return fail(ec);
  }
  // A read may consume just chunk framing and yield no bytes; returning that 0 would look like the
  // end, so it goes on until bytes or the real end come.
  for (;;) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await beast::http::async_read_some(socket_, buffer_, parser_, noThrow);
    // need_buffer means that out is full, not a failure. Beast leaves the unused room in size:
    // with 4096 offered and 3000 left, 1096 bytes came.
    if (ec && ec != beast::http::error::need_buffer) co_return fail(ec);
    std::size_t got = out.size() - parser_.get().body().size;
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

PeerWatch ServerBody::watchPeer(std::function<void()> onGone) {
  if (!parser_.is_done() || failed_ || mustContinue_) return {};
  auto state = std::make_shared<WatchState>();
  state->onGone = std::move(onGone);
  armWatch(socket_, state);
  // Clearing onGone covers a wait that has completed but whose handler is still queued, which the
  // emit can no longer cancel. That handler then returns before it touches the socket.
  return PeerWatch([state] {
    state->onGone = nullptr;
    state->stop.emit(asio::cancellation_type::all);
  });
}

Error ServerBody::fail(beast::error_code ec) {
  failed_ = Error("read request body: " + platform::systemErrorText(ec));
  return *failed_;
}

// Waits until the socket is readable, then peeks: the end of the stream or
// an error means the peer has gone; data is its next request.
void ServerBody::armWatch(tcp::socket& socket, std::shared_ptr<WatchState> state) {
  auto slot = state->stop.slot();
  socket.async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(slot, [&socket, state](beast::error_code ec) {
                      if (ec || !state->onGone) return;
                      char byte;
                      // MSG_PEEK leaves the bytes of a next request in place for the parser, and
                      // MSG_DONTWAIT keeps a spurious wake-up from blocking the thread; the wait
                      // is then armed again.
                      ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                      if (n > 0) return;
                      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        armWatch(socket, state);
                        return;
                      }
                      // Moved out first, so that a callback which destroys its PeerWatch does not
                      // clear the very function that is running.
                      auto gone = std::move(state->onGone);
                      state->onGone = nullptr;
                      gone();
                    }));
}

bool wantsContinue(const RequestParser& parser) {
  const auto& req = parser.get();
  return req.version() >= 11 && beast::iequals(req[beast::http::field::expect], "100-continue");
}

awaitable<bool> drainBody(ServerBody& body, RequestParser& parser) {
  if (parser.is_done()) co_return true;
  // Reading a withheld body would send "100 Continue" and invite data just to throw it away, so
  // the connection is given up instead.
  if (body.bodyWithheld() || body.failed()) co_return false;
  std::vector<char> scratch(16 * 1024);
  std::size_t drained = 0;
  while (!parser.is_done()) {
    auto got = co_await body.read(scratch);
    if (!got.ok()) co_return false;
    drained += *got;
    if (drained > kDrainLimit) co_return false;
  }
  co_return true;
}

std::string_view Request::header(std::string_view name) const {
  return head[name];
}

awaitable<Result<std::string>> Request::readAll(std::size_t limit) {
  std::string all;
  if (body == nullptr) co_return all;
  char chunk[16 * 1024];
  for (;;) {
    auto got = co_await body->read(chunk);
    if (!got.ok()) co_return got.error();
    if (*got == 0) co_return all;
    if (all.size() + *got > limit) co_return Error("http: request body too large");
    all.append(chunk, *got);
  }
}

Status parseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target.empty()) return Error("empty request target");
  if (target == "*") {
    path = "*";
    rawQuery.clear();
    return std::nullopt;
  }
  if (target.front() != '/') {
    // absolute-form: scheme "://" authority path
    auto schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return Error("invalid request target");
    auto pathStart = target.find_first_of("/?", schemeEnd + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  }
  auto q = target.find('?');
  rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // Split before decoding, so an escaped "%3F" ends up in the path as "?" instead of starting the
  // query.
  auto decoded = decodePath(target.substr(0, q));
  if (!decoded.ok()) return decoded.error();
  path = decoded->empty() ? "/" : std::move(*decoded);
  return std::nullopt;
}

}  // namespace zemlo::http
