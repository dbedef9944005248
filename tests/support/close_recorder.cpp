/*
 * Accepts a single TLS WebSocket connection and plays a fixed script on its own thread, while the
 * test thread waits for and copies out what was seen. The constructor opens the port, queues the
 * serve coroutine and starts the thread; serve accepts the client and hands the stream to run,
 * which does the handshakes and reads until an error. Messages, the close frame and the end of the
 * session are written under one mutex, and each change wakes the waiting calls. The destructor
 * stops the loop and joins the thread before any of that state goes away.
 */
#include "support/close_recorder.h"
#include "platform/async/aliases.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zemlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using platform::noThrow;

// The overloads used here throw on bad PEM text, so an unusable certificate fails the constructor
// and not a later handshake.
ssl::context serverContext(const TestCert& cert) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(cert.certPem));
  ctx.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

}  // namespace

// Port 0 lets the system pick a free port, which is read back below. The acceptor is listening
// once it is built, so a client may connect before the thread runs. The coroutine is spawned first
// because run() returns at once when there is no work.
CloseRecorder::CloseRecorder(const TestCert& cert)
    : ctx_(serverContext(cert)),
      acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      ioc_, [this]() -> asio::awaitable<void> { co_await serve(); }, asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

// stop() makes run() return even in the middle of a session, so join() cannot hang on a client
// that stays connected.
CloseRecorder::~CloseRecorder() {
  ioc_.stop();
  thread_.join();
}

std::string CloseRecorder::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

asio::awaitable<void> CloseRecorder::serve() {
  auto [acceptError, socket] = co_await acceptor_.async_accept(noThrow);
  if (acceptError) co_return;
  websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx_);
  // Called as soon as a close frame is parsed, before any reply or teardown.
  ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view) {
    // The callback also fires for pings and pongs, which are not recorded.
    if (kind != websocket::frame_type::close) return;
    {
      std::lock_guard lock(mu_);
      const auto& reason = ws.reason();
      // The text is copied because the stream that holds it is local to serve and goes away with
      // the session.
      closeFrame_ =
          CloseFrame{reason.code, std::string(reason.reason.data(), reason.reason.size())};
    }
    cv_.notify_all();
  });
  // run has no way out but an error, so an orderly close also leaves a message in endError_.
  auto ec = co_await run(ws);
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endError_ = ec.message();
  }
  cv_.notify_all();
}

asio::awaitable<boost::system::error_code> CloseRecorder::run(Ws& ws) {
  auto [tlsError] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, noThrow);
  if (tlsError) co_return tlsError;
  auto [upgradeError] = co_await ws.async_accept(noThrow);
  if (upgradeError) co_return upgradeError;
  // Kept in a named local because the buffer only points at the text, which must live until the
  // write completes.
  std::string created = R"({"type":"session.created"})";
  auto [createdError, n1] = co_await ws.async_write(asio::buffer(created), noThrow);
  if (createdError) co_return createdError;
  bool confirmed = false;
  beast::flat_buffer buffer;
  for (;;) {
    auto [readError, n] = co_await ws.async_read(buffer, noThrow);
    if (readError) co_return readError;
    {
      // The lock covers just the push and is released before the next co_await, so it is never
      // held while the coroutine is suspended.
      std::lock_guard lock(mu_);
      messages_.push_back(beast::buffers_to_string(buffer.data()));
    }
    cv_.notify_all();
    // Without this the next read would append: "ab" followed by "cd" would be recorded as "ab" and
    // then "abcd".
    buffer.consume(buffer.size());
    if (!confirmed) {
      confirmed = true;
      std::string updated = R"({"type":"session.updated"})";
      auto [updatedError, n2] = co_await ws.async_write(asio::buffer(updated), noThrow);
      if (updatedError) co_return updatedError;
    }
  }
}

// The predicate runs with mu_ held, so it may read the guarded fields but must not lock again.
template <class Pred>
bool CloseRecorder::waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

bool CloseRecorder::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  // The end of the session also stops the wait, so the count is checked again afterwards: with two
  // messages, a count of 3 and a closed connection, the result is false at once and not after the
  // timeout. Messages are only ever added, so letting go of the lock in between loses nothing.
  waitUntil(timeout, [&] { return messages_.size() >= count || ended_; });
  std::lock_guard lock(mu_);
  return messages_.size() >= count;
}

bool CloseRecorder::waitForEnd(std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return ended_; });
}

std::vector<std::string> CloseRecorder::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<CloseFrame> CloseRecorder::closeFrame() const {
  std::lock_guard lock(mu_);
  return closeFrame_;
}

std::string CloseRecorder::endError() const {
  std::lock_guard lock(mu_);
  return endError_;
}

}  // namespace zemlo::test
