/*
 * Runs an HTTP CONNECT proxy on loopback, over plain TCP or TLS, that tunnels to one fixed address
 * and records what clients asked for. Each accepted socket goes through serve, which adds TLS if
 * configured, then serveOn, which reads the request head, settles the outcome and either answers
 * with an error or relays bytes in both directions. The outer class holds the settings and
 * counters through a pointer and shares them with the coroutines under one mutex. Settings such as
 * required credentials act on requests decided after they are made, so a test makes them before
 * its client connects.
 */
#include "support/connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/async/aliases.h"
#include "platform/text/base64.h"
#include "support/byte_relay.h"
#include "support/loopback_listener.h"

namespace zemlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

using platform::noThrow;
// How long a refused client may take to read the answer before the socket
// closes; closing with its bytes unread would reset the connection.
constexpr std::chrono::seconds kLinger{2};

// The scheme is compared without regard to case and the token exactly: "basic abc" matches the
// token "abc", while "Basic ABC" does not. A header with no space, including an empty one, never
// matches.
bool matchesBasic(std::string_view header, const std::string& token) {
  auto space = header.find(' ');
  if (space == std::string_view::npos) return false;
  return beast::iequals(header.substr(0, space), "Basic") && header.substr(space + 1) == token;
}

}  // namespace

// Keeps characters such as ':' and '@' in a user name or password from being read as URL
// separators: "p@s" becomes "p%40s", since '@' is 0x40 and splits into the digits 4 and 0. The
// loop uses unsigned char because isalnum is undefined for negative values and the shifts must
// index kHex within 0 to 15.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

namespace detail {

// A null certificate means a plain TCP proxy; serve looks at whether the optional is filled to
// choose.
std::optional<asio::ssl::context> serverTls(const TestCert* cert) {
  if (cert == nullptr) return std::nullopt;
  std::optional<asio::ssl::context> tls(std::in_place, asio::ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(cert->certPem));
  tls->use_private_key(asio::buffer(cert->keyPem), asio::ssl::context::pem);
  return tls;
}

// Holds everything that the coroutines and the outer class share. target and tls are fixed at
// construction and read without the lock; the settings, the request list and the counters need mu.
struct Proxy {
  Proxy(tcp::endpoint upstream, const TestCert* cert) : target(upstream), tls(serverTls(cert)) {}

  asio::awaitable<void> serve(tcp::socket client);
  template <class Stream>
  asio::awaitable<void> serveOn(Stream& client);
  template <class Stream>
  asio::awaitable<void> answer(Stream& client, int status, std::string body);
  template <class Stream>
  asio::awaitable<void> tunnel(Stream& client, tcp::socket& upstream, beast::flat_buffer& early);
  // The status the request deserves before any upstream connect, and the body.
  std::pair<int, std::string> decide(const bhttp::request<bhttp::empty_body>& req);
  void record(ProxyRequest request);
  void countTunnel(int delta);

  tcp::endpoint target;
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::string> expectedToken;  // base64 of "user:password"
  // When set, each CONNECT gets this status and body, whatever credentials it carries.
  std::optional<std::pair<int, std::string>> refusal;
  bool dropping = false;
  std::vector<ProxyRequest> requests;
  std::size_t tunnels = 0;
  std::size_t endedByClient = 0;

  // Last: its coroutines use the state above until it is gone.
  LoopbackListener listener{[this](tcp::socket s) { return serve(std::move(s)); }};
  // Initialized from listener, so it has to be declared after it.
  asio::io_context& ioc = listener.context();
};

// The order of the checks decides which answer wins: a GET gets 405 even when a refusal is set,
// and a set refusal hides the credentials check. A request without the header reads as an empty
// value, which fails the match and gives 407.
std::pair<int, std::string> Proxy::decide(const bhttp::request<bhttp::empty_body>& req) {
  std::lock_guard lock(mu);
  if (req.method() != bhttp::verb::connect) return {405, "only CONNECT is served\n"};
  if (refusal) return *refusal;
  if (expectedToken && !matchesBasic(req[bhttp::field::proxy_authorization], *expectedToken)) {
    return {407, "proxy credentials required\n"};
  }
  return {200, {}};
}

void Proxy::record(ProxyRequest request) {
  {
    std::lock_guard lock(mu);
    requests.push_back(std::move(request));
  }
  cv.notify_all();
}

// The sum is done in a signed type so that a delta of -1 takes 1 to 0 without passing through a
// huge unsigned value.
void Proxy::countTunnel(int delta) {
  std::lock_guard lock(mu);
  tunnels = static_cast<std::size_t>(static_cast<long>(tunnels) + delta);
}

// The TLS stream lives in this coroutine's frame, so the reference passed on stays valid until
// serveOn is done. A client that fails the handshake is let go without being recorded.
asio::awaitable<void> Proxy::serve(tcp::socket client) {
  if (!tls) co_return co_await serveOn(client);
  asio::ssl::stream<tcp::socket> secured(std::move(client), *tls);
  auto [ec] = co_await secured.async_handshake(asio::ssl::stream_base::server, noThrow);
  if (!ec) co_await serveOn(secured);
}

// Takes one request per connection. Bytes read past the head stay in buffer and are handed to the
// tunnel, since they would otherwise be lost to the upstream.
template <class Stream>
asio::awaitable<void> Proxy::serveOn(Stream& client) {
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::empty_body> parser;
  auto [ec, n] = co_await bhttp::async_read(client, buffer, parser, noThrow);
  if (ec) co_return;
  const auto& req = parser.get();
  auto auth = req.find(bhttp::field::proxy_authorization);
  // The strings are copied out of the parser, and whether the header was there is kept apart from
  // its value, so an empty header can be told from a missing one.
  ProxyRequest rec{std::string(req.method_string()), std::string(req.target()),
                   auth == req.end() ? std::string() : std::string(auth->value()),
                   auth != req.end(), 0};
  bool drop = false;
  {
    std::lock_guard lock(mu);
    // Copied out so that the lock is released before record, which takes the same non-recursive
    // mutex and would otherwise deadlock.
    drop = dropping;
  }
  if (drop) {
    record(std::move(rec));
    co_return;  // closes the connection unanswered
  }
  auto [status, body] = decide(req);
  // Declared outside the branch because the tunnel uses the socket after the connect block has
  // ended.
  tcp::socket upstream(ioc);
  if (status == 200) {
    // Connects to the configured target and not to the name in the request, which is only
    // recorded. A test can therefore ask for a host name that does not resolve.
    auto [cec] = co_await upstream.async_connect(target, noThrow);
    if (cec) {
      status = 502;
      body = "upstream: " + cec.message() + "\n";
    }
  }
  rec.status = status;
  // Recorded before anything is sent back, so a client that has seen its answer can count on the
  // request being in the list.
  record(std::move(rec));
  if (status != 200) {
    co_await answer(client, status, std::move(body));
    co_return;
  }
  co_await tunnel(client, upstream, buffer);
}

template <class Stream>
asio::awaitable<void> Proxy::answer(Stream& client, int status, std::string body) {
  // Sends a complete error response and then closes gently: it ends its own sending side and keeps
  // reading for a while, so the client can still collect the answer.
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  // A 407 has to name the scheme the client should use, or the client cannot know how to
  // authenticate.
  if (status == 407) res.set(bhttp::field::proxy_authenticate, "Basic realm=\"zemlo-test\"");
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = std::move(body);
  res.keep_alive(false);
  // Works out the Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(client, res, noThrow);
  if (ec) co_return;
  error_code ignored;
  beast::get_lowest_layer(client).shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(ioc, kLinger);
  // Whichever finishes first cancels the other: the drain ends when the client closes or fails,
  // and the timer cuts off a client that stays longer than two seconds.
  co_await (drainBytes(client) || linger.async_wait(noThrow));
}

template <class Stream>
asio::awaitable<void> Proxy::tunnel(Stream& client, tcp::socket& upstream,
                                    beast::flat_buffer& early) {
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The reply goes out before any relaying starts, so upstream bytes cannot reach the client ahead
  // of it.
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished), noThrow);
  if (ec) co_return;
  // Bytes the client sent right behind the CONNECT head belong upstream.
  if (early.size() > 0) {
    auto [wec, w] = co_await asio::async_write(upstream, early.data(), noThrow);
    if (wec) co_return;
  }
  // Counted only once the reply and any early bytes are written, so a client may see the 200 a
  // moment before the count rises.
  countTunnel(1);
  // The counter goes up as soon as the copy from client to upstream finishes, while the other
  // direction may still be running.
  auto fromClient = [&]() -> asio::awaitable<void> {
    co_await relayBytes(client, upstream);
    std::lock_guard lock(mu);
    ++endedByClient;
  };
  // Waits for both directions, so after one side has ended its sending the other can still deliver
  // what remains. relayBytes returns normally on errors too, so one direction finishing does not
  // cancel the other.
  co_await (fromClient() && relayBytes(upstream, client));
  countTunnel(-1);
}

}  // namespace detail

ConnectProxy::ConnectProxy(std::uint16_t targetPort, std::string_view targetAddress) {
  error_code ec;
  auto address = asio::ip::make_address(targetAddress, ec);
  if (ec)
    throw std::runtime_error("connect proxy: not an IP address: " + std::string(targetAddress));
  impl_ = std::make_unique<detail::Proxy>(tcp::endpoint(address, targetPort), nullptr);
  }

// The certificate is needed only during this call, since its PEM texts are loaded into the TLS
// context and the pointer is not kept.
ConnectProxy::ConnectProxy(std::uint16_t targetPort, const TestCert& tls) {
  impl_ = std::make_unique<detail::Proxy>(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                        targetPort),
                                          &tls);
  }

// Defined here, where detail::Proxy is a complete type, as the owning pointer needs in order to
// delete it.
ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::port() const {
  return impl_->listener.port();
}

std::string ConnectProxy::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// For the user "a:b" and the password "c@d" the part before the address reads "a%3Ab:c%40d@".
std::string ConnectProxy::urlWithCredentials(std::string_view user,
                                             std::string_view password) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + percentEncode(user) + ":" +
         percentEncode(password) + "@127.0.0.1:" + std::to_string(port());
}

// Takes precedence over refusals and credentials, because serveOn looks at it before it calls
// decide. Nothing sets it back.
void ConnectProxy::dropBeforeAnswering() {
  std::lock_guard lock(impl_->mu);
  impl_->dropping = true;
}

// The token is built from the raw user and password, not from their percent-encoded form, because
// a client decodes the URL before it makes the header.
void ConnectProxy::requireCredentials(std::string user, std::string password) {
  std::lock_guard lock(impl_->mu);
  impl_->expectedToken = platform::base64Encode(user + ":" + password);
}

void ConnectProxy::refuseWith(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal.emplace(status, std::move(body));
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// count is the total since the proxy was built, not the number of new requests, so the call
// returns true at once if that many are already recorded.
bool ConnectProxy::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t ConnectProxy::tunnelsEndedByClient() const {
  std::lock_guard lock(impl_->mu);
  return impl_->endedByClient;
}

// Goes down only when both directions of a tunnel have finished, so a half-closed tunnel still
// counts as open.
std::size_t ConnectProxy::openTunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace zemlo::test
