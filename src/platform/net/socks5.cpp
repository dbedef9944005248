/*
 * Asks a SOCKS5 proxy, over a socket already connected to it, for a tunnel to a target. openTunnel
 * settles the authentication method, logs in if the proxy chose that, sends the CONNECT request
 * and reads the reply to its last byte, so that the next byte on the socket belongs to the tunnel.
 * The steps share one Exchange, which holds the socket and the deadline and turns socket failures
 * into errors that name the proxy. Their order is fixed by the protocol, and an empty Status means
 * the next one may start.
 */
#include "platform/net/socks5.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <span>

#include "platform/async/aliases.h"
#include "platform/net/net_error.h"

namespace zemlo::platform::socks5 {
namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr char kVersion = 5;
constexpr unsigned char kNoAuthentication = 0x00;
constexpr unsigned char kUsernamePassword = 0x02;
constexpr unsigned char kNoAcceptableMethod = 0xFF;
constexpr char kAuthVersion = 1;
constexpr char kConnect = 1;
constexpr unsigned char kAddressV4 = 1, kAddressName = 3, kAddressV6 = 4;
constexpr unsigned kRefused = 5;

// High byte first, as the protocol wants it: 3128 is 0x0C38 and goes out as 0x0C, 0x38.
void appendPort(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// One exchange's steps on the proxy's socket, each under the dial's deadline.
class Exchange {
 public:
  Exchange(tcp::socket& socket, const ProxyServer& proxy, Deadline& deadline)
      : socket_(socket), proxy_(proxy), deadline_(deadline) {}

  // The string is held by reference until the write ends. Callers await the call within the same
  // expression, which keeps a temporary such as greeting's result alive long enough.
  awaitable<Status> send(const std::string& bytes) {
    AbortScope abort(deadline_, closer(socket_));
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), noThrow);
    if (ec) co_return failure(ec);
    co_return std::nullopt;
  }

  // Exactly out.size() bytes: what follows a reply belongs to the tunnel.
  awaitable<Status> receive(std::span<unsigned char> out) {
    AbortScope abort(deadline_, closer(socket_));
    // async_read completes when the buffer is full or an error occurs, so a proxy that hangs up in
    // the middle of a reply gives an error, not a short result.
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()), noThrow);
    if (ec) co_return failure(ec);
    co_return std::nullopt;
  }

  // For answers that turn the request down and requests that cannot be built; errors of the socket
  // itself go through failure().
  Error refusal(std::string words, ErrorKind kind = ErrorKind::other) const {
    return Error(kind, prefix() + ": " + words);
  }

 private:
  std::string prefix() const { return "proxyconnect tcp: " + proxy_.display(); }
  Error failure(const boost::system::error_code& ec) const {
    // The deadline is asked first, so a failure after it has run out reads as a timeout, whatever
    // code the socket operation ended with.
    if (deadline_.expired()) return timeoutError(prefix());
    return netError(prefix(), ec);
  }

  // The three references are not owned. openTunnel keeps the Exchange in its own frame, so they
  // must stay valid until its coroutine ends.
  tcp::socket& socket_;
  const ProxyServer& proxy_;
  Deadline& deadline_;
};

awaitable<Status> authenticate(Exchange& x, const ProxyServer& proxy) {
  auto request = authRequest(proxy.username, proxy.password);
  if (!request) co_return x.refusal("socks: " + request.error().text());
  if (auto err = co_await x.send(*request)) co_return err;
  std::array<unsigned char, 2> reply{};
  if (auto err = co_await x.receive(reply)) co_return err;
  // The second byte is the status, and zero alone means success.
  if (reply[1] != 0) co_return x.refusal("socks: authentication failed");
  co_return std::nullopt;
}

awaitable<Status> negotiate(Exchange& x, const ProxyServer& proxy) {
  if (auto err = co_await x.send(greeting(proxy.hasCredentials))) co_return err;
  std::array<unsigned char, 2> reply{};
  if (auto err = co_await x.receive(reply)) co_return err;
  if (reply[0] != kVersion) co_return x.refusal("socks: the proxy does not speak SOCKS5");
  // The proxy may choose this even when credentials were offered; they are then never sent.
  if (reply[1] == kNoAuthentication) co_return std::nullopt;
  // The password method is accepted only if the greeting offered it. Otherwise the answer falls
  // through to the last refusal, as does 0xFF when credentials were offered.
  if (reply[1] == kUsernamePassword && proxy.hasCredentials) co_return co_await authenticate(x, proxy);
  if (reply[1] == kNoAcceptableMethod && !proxy.hasCredentials) {
    co_return x.refusal("socks: the proxy requires a user name and password");
  }
  co_return x.refusal("socks: the proxy accepts none of the offered authentication methods");
}

// The bound address after a successful reply: its length by its type.
awaitable<Status> skipBoundAddress(Exchange& x, unsigned char type) {
  std::array<unsigned char, 1 + 255 + 2> rest{};
  std::size_t size = 0;
  if (type == kAddressV4) size = 4 + 2;
  if (type == kAddressV6) size = 16 + 2;
  if (type == kAddressName) {
    if (auto err = co_await x.receive(std::span(rest.data(), 1))) co_return err;
    // A name starts with its length, so that byte is read alone first: 9 means 11 more bytes, the
    // name and a 2-byte port. The size is taken before the buffer is filled again from its start.
    size = rest[0] + 2;
  }
  // Zero can only mean an unknown type, since even an empty name gives 2.
  if (size == 0) co_return x.refusal("socks connect: the proxy answered with an unknown address type");
  // The address is not used, but its bytes must be taken off the socket, or they would pass for
  // the tunnel's first data.
  co_return co_await x.receive(std::span(rest.data(), size));
}

}  // namespace

std::string greeting(bool withCredentials) {
  std::string out{kVersion};
  if (withCredentials) {
    // Version, number of methods, then the methods: 5, 2, 0, 2 with credentials and 5, 1, 0
    // without.
    out += {2, static_cast<char>(kNoAuthentication), static_cast<char>(kUsernamePassword)};
  } else {
    out += {1, static_cast<char>(kNoAuthentication)};
  }
  return out;
}

Result<std::string> authRequest(std::string_view user, std::string_view password) {
  // Each length is sent as a single byte, so 256 would wrap to 0 and the proxy would misread the
  // rest.
  if (user.size() > 255 || password.size() > 255) {
    return Error("a SOCKS5 user name or password is at most 255 bytes");
  }
  // "ann" with "pw" becomes 1, 3, "ann", 2, "pw".
  std::string out{kAuthVersion, static_cast<char>(user.size())};
  out += user;
  out.push_back(static_cast<char>(password.size()));
  out += password;
  return out;
}

Result<std::string> connectRequest(std::string_view host, std::uint16_t port) {
  // The third byte is reserved and must be zero. The braces make a list of characters, so the zero
  // is kept as data and does not end the string.
  std::string out{kVersion, kConnect, 0};
  boost::system::error_code ec;
  // A failed parse is no error here: it means the host is a name, which the last branch sends as
  // it is.
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec && address.is_v4()) {
    out.push_back(static_cast<char>(kAddressV4));
    for (unsigned char b : address.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else if (!ec) {
    out.push_back(static_cast<char>(kAddressV6));
    for (unsigned char b : address.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    if (host.size() > 255) return Error("a host name for a SOCKS5 proxy is at most 255 bytes");
    out.push_back(static_cast<char>(kAddressName));
    // Names carry their length, unlike addresses, whose size follows from the type: "example.com"
    // goes out as 3, 11 and the text.
    out.push_back(static_cast<char>(host.size()));
    out += host;
  }
  appendPort(out, port);
  return out;
}

std::string replyWords(unsigned code) {
  switch (code) {
    case 1: return "general failure of the proxy";
    case 2: return "connection not allowed by the proxy's rules";
    case 3: return "network unreachable from the proxy";
    case 4: return "host unreachable from the proxy";
    // openTunnel tests the same constant, so these words and the kind refused go together.
    case kRefused: return "connection refused by the proxy";
    case 6: return "the proxy's connection timed out (TTL expired)";
    case 7: return "the proxy does not support CONNECT";
    case 8: return "the proxy does not support the address type";
    default: return "the proxy answered with unknown reply code " + std::to_string(code);
  }
}

awaitable<Status> openTunnel(tcp::socket& socket, const ProxyServer& proxy, const std::string& host,
                             std::uint16_t port, Deadline& deadline) {
  Exchange x(socket, proxy, deadline);
  // Built before anything is sent, so a name that is too long fails without troubling the proxy.
  auto request = connectRequest(host, port);
  if (!request) co_return x.refusal("socks connect: " + request.error().text());
  if (auto err = co_await negotiate(x, proxy)) co_return err;
  if (auto err = co_await x.send(*request)) co_return err;
  std::array<unsigned char, 4> head{};  // version, reply, reserved, address type
  if (auto err = co_await x.receive(head)) co_return err;
  if (head[0] != kVersion) co_return x.refusal("socks connect: the proxy does not speak SOCKS5");
  // On a refusal the rest of the reply stays unread, so the socket cannot be used for another
  // request.
  if (head[1] != 0) {
    co_return x.refusal("socks connect: " + replyWords(head[1]),
                        head[1] == kRefused ? ErrorKind::refused : ErrorKind::other);
  }
  co_return co_await skipBoundAddress(x, head[3]);
}

}  // namespace zemlo::platform::socks5
