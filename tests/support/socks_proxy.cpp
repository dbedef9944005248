/*
 * Serves each accepted connection in one coroutine that goes through greeting, optional
 * authentication and CONNECT, then relays bytes to and from one fixed endpoint. Along the way it
 * fills a SocksRequest, which joins the shared list once, either when a step fails or when the
 * CONNECT reply is decided. Tests change the settings and read the list through SocksProxy, under
 * the same mutex as the coroutines. A setting therefore affects an open connection only if the
 * step that reads it is still to come.
 */
#include "support/socks_proxy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/async/aliases.h"
#include "support/byte_relay.h"
#include "support/loopback_listener.h"
#include "support/connect_proxy.h"

namespace zemlo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using platform::noThrow;
using namespace asio::experimental::awaitable_operators;

namespace detail {

struct Socks {
  explicit Socks(tcp::endpoint upstream) : target(upstream) {}

  awaitable<void> serve(tcp::socket client);
  // Each step reads what it needs into rec; false ends the connection.
  awaitable<bool> greet(tcp::socket& client, SocksRequest& rec);
  awaitable<bool> authenticate(tcp::socket& client, SocksRequest& rec);
  awaitable<bool> readConnect(tcp::socket& client, SocksRequest& rec);
  void record(SocksRequest rec);

  tcp::endpoint target;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::pair<std::string, std::string>> credentials;
  // Unset and 0 mean the same to serve: go on and connect to the target.
  std::optional<int> refusal;
  bool dropping = false;
  std::vector<SocksRequest> requests;

  // Last: its coroutines use the state above until it is gone.
  LoopbackListener listener{[this](tcp::socket s) { return serve(std::move(s)); }};
  asio::io_context& ioc = listener.context();
};

namespace {

using Bytes = std::vector<unsigned char>;

// Fills the first n bytes of out, which must already be that large. A peer that closes early gives
// false.
awaitable<bool> readExactly(tcp::socket& s, Bytes& out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out.data(), n), noThrow);
  co_return !ec;
}

// The string is not copied, so it must live until the write completes; callers keep it in a local
// of their own coroutine.
awaitable<bool> sendBytes(tcp::socket& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), noThrow);
  co_return !ec;
}

std::string text(const Bytes& bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

}  // namespace

void Socks::record(SocksRequest rec) {
  {
    std::lock_guard lock(mu);
    requests.push_back(std::move(rec));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  cv.notify_all();
}

awaitable<bool> Socks::greet(tcp::socket& client, SocksRequest& rec) {
  // Lengths on the wire are single bytes, so no field exceeds 255 and this buffer fits them all.
  Bytes buf(256);
  if (!co_await readExactly(client, buf, 2) || buf[0] != 5) co_return false;
  const std::size_t count = buf[1];
  if (!co_await readExactly(client, buf, count)) co_return false;
  // Stored before the drop check, so a dropped connection still shows what it offered.
  for (std::size_t i = 0; i < count; ++i) rec.methods.push_back(buf[i]);
  bool drop, wantsCredentials;
  {
    // The settings are copied out because a coroutine must not suspend while holding the mutex.
    std::lock_guard lock(mu);
    drop = dropping;
    wantsCredentials = credentials.has_value();
  }
  if (drop) co_return false;
  // Method 2 is user name and password, 0 is no authentication, and 0xFF tells the client that
  // nothing it offered will do. With credentials required, a client offering only 0 gets the bytes
  // 5, 0xFF and is then disconnected.
  const int wanted = wantsCredentials ? 2 : 0;
  const bool offered = std::find(rec.methods.begin(), rec.methods.end(), wanted) != rec.methods.end();
  const char method = offered ? static_cast<char>(wanted) : static_cast<char>(0xFF);
  const std::string answer = {5, method};
  if (!co_await sendBytes(client, answer) || !offered) co_return false;
  if (wanted == 0) co_return true;
  co_return co_await authenticate(client, rec);
}

// This exchange has its own version number, 1. User "a" with password "b" arrives as 01 01 61 01
// 62: version, length, name, length, password.
awaitable<bool> Socks::authenticate(tcp::socket& client, SocksRequest& rec) {
  Bytes buf(256);
  if (!co_await readExactly(client, buf, 2) || buf[0] != 1) co_return false;
  const std::size_t userSize = buf[1];
  if (!co_await readExactly(client, buf, userSize)) co_return false;
  rec.username = text(buf, userSize);
  if (!co_await readExactly(client, buf, 1)) co_return false;
  const std::size_t passwordSize = buf[0];
  if (!co_await readExactly(client, buf, passwordSize)) co_return false;
  rec.password = text(buf, passwordSize);
  bool accepted;
  {
    std::lock_guard lock(mu);
    accepted = credentials && credentials->first == rec.username &&
               credentials->second == rec.password;
  }
  // Status 0 accepts. A rejected client gets its 1 before the connection ends.
  const std::string answer = {1, static_cast<char>(accepted ? 0 : 1)};
  if (!co_await sendBytes(client, answer)) co_return false;
  co_return accepted;
}

awaitable<void> Socks::serve(tcp::socket client) {
  SocksRequest rec;
  bool ready = co_await greet(client, rec);
  if (ready) ready = co_await readConnect(client, rec);
  if (!ready) {
    // A failed handshake is recorded too, with whatever was read so far and reply still at -1.
    record(std::move(rec));
    co_return;
  }
  std::optional<int> refused;
  {
    std::lock_guard lock(mu);
    refused = refusal;
  }
  tcp::socket upstream(ioc);
  int reply = refused.value_or(0);
  if (reply == 0) {
    auto [ec] = co_await upstream.async_connect(target, noThrow);
    // Any connect failure is reported as 5, connection refused, whatever its actual cause.
    if (ec) reply = 5;
  }
  rec.reply = reply;
  // Recorded before the answer goes out, so a client that has seen the reply can already find its
  // request in the list.
  record(rec);
  // The bound address: 0.0.0.0:0, as many proxies answer.
  const std::string answer = {5, static_cast<char>(reply), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!co_await sendBytes(client, answer)) co_return;
  if (reply != 0) co_return;
  // The && waits for both directions, so one may finish while the other still has bytes to
  // deliver.
  co_await (relayBytes(client, upstream) && relayBytes(upstream, client));
}

awaitable<bool> Socks::readConnect(tcp::socket& client, SocksRequest& rec) {
  Bytes buf(256);
  // Only version 5 with command 1, CONNECT, is accepted; other commands end the connection without
  // a reply. The reserved third byte is not checked.
  if (!co_await readExactly(client, buf, 4) || buf[0] != 5 || buf[1] != 1) co_return false;
  rec.addressType = buf[3];
  if (rec.addressType == 1) {
    if (!co_await readExactly(client, buf, 4)) co_return false;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    rec.host = asio::ip::address_v4(b).to_string();
  } else if (rec.addressType == 4) {
    if (!co_await readExactly(client, buf, 16)) co_return false;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buf.begin(), 16, b.begin());
    rec.host = asio::ip::address_v6(b).to_string();
  } else if (rec.addressType == 3) {
    if (!co_await readExactly(client, buf, 1)) co_return false;
    // A name carries a length byte and no terminator.
    const std::size_t n = buf[0];
    if (!co_await readExactly(client, buf, n)) co_return false;
    rec.host = text(buf, n);
  } else {
    co_return false;
  }
  if (!co_await readExactly(client, buf, 2)) co_return false;
  // The port comes high byte first: 01 BB gives 1 * 256 + 187 = 443.
  rec.port = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
  co_return true;
}

}  // namespace detail

SocksProxy::SocksProxy(std::uint16_t targetPort)
    : impl_(std::make_unique<detail::Socks>(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort))) {
  }

SocksProxy::~SocksProxy() = default;

std::uint16_t SocksProxy::port() const {
  return impl_->listener.port();
}

std::string SocksProxy::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::string SocksProxy::urlWithCredentials(std::string_view scheme, std::string_view user,
                                           std::string_view password) const {
  // Encoding keeps a ':' or '@' inside the user name or password from being read as a URL
  // separator.
  return std::string(scheme) + "://" + percentEncode(user) + ":" + percentEncode(password) +
         "@127.0.0.1:" + std::to_string(port());
}

void SocksProxy::requireCredentials(std::string user, std::string password) {
  std::lock_guard lock(impl_->mu);
  // A second call replaces the earlier pair.
  impl_->credentials.emplace(std::move(user), std::move(password));
}

void SocksProxy::refuseWith(int replyCode) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = replyCode;
}

void SocksProxy::dropAfterGreeting() {
  std::lock_guard lock(impl_->mu);
  impl_->dropping = true;
}

std::vector<SocksRequest> SocksProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool SocksProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests since construction, not just new ones, and returns at once when enough are
  // there. On timeout the result is the condition's last value.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace zemlo::test
