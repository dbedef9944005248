#include "platform/net/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string>

#include "platform/async/aliases.h"
#include "platform/net/net_error.h"
#include "platform/net/socks5.h"
#include "platform/net/tunnel_relay.h"
#include "platform/net/url.h"

namespace zemlo::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error stepError(std::string_view step, const Deadline& deadline, const beast::error_code& ec) {
  if (deadline.expired()) return timeoutError(step);
  return netError(step, ec);
}

// The text names what was looked up, without its port.
awaitable<Result<tcp::resolver::results_type>> resolve(const std::string& host,
                                                      const std::string& port, Deadline& deadline) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  AbortScope abort(deadline, [&resolver] { resolver.cancel(); });
  auto [ec, found] = co_await resolver.async_resolve(host, port, noThrow);
  if (ec) co_return stepError("dial tcp: lookup " + host, deadline, ec);
  co_return std::move(found);
}

// Lookup and connect; the text names what was dialed, without its port.
awaitable<Result<tcp::socket>> connectTcp(const std::string& host, const std::string& port,
                                          Deadline& deadline) {
  auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints.ok()) co_return endpoints.error();
  tcp::socket socket(co_await asio::this_coro::executor);
  AbortScope abort(deadline, closer(socket));
  auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, noThrow);
  if (ec) co_return stepError("dial tcp " + host, deadline, ec);
  // Small messages go out at once: with Nagle, the second TLS record of a
  // message waits for a delayed acknowledgement (about 40 ms).
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// Asks an HTTP proxy for a tunnel to host:port, over TCP or TLS.
template <class Stream>
awaitable<Status> openTunnel(Stream& socket, const ProxyServer& proxy,
                             const std::string& authority, Deadline& deadline) {
  namespace bhttp = beast::http;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
  req.set(bhttp::field::host, authority);
  std::string auth = proxy.proxyAuthorization();
  if (!auth.empty()) req.set(bhttp::field::proxy_authorization, auth);

  AbortScope abort(deadline, closer(beast::get_lowest_layer(socket)));
  auto [writeError, written] = co_await bhttp::async_write(socket, req, noThrow);
  if (writeError) co_return stepError("proxyconnect tcp: " + proxy.display(), deadline, writeError);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body
  auto [readError, read] = co_await bhttp::async_read_header(socket, buffer, parser, noThrow);
  if (readError) co_return stepError("proxyconnect tcp: " + proxy.display(), deadline, readError);
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    co_return Error(ErrorKind::proxyRefused,
                    "proxyconnect tcp: " + proxy.display() + " answered " +
                        std::to_string(res.result_int()) + " " + std::string(res.reason()),
                    res.result_int());
  }
  co_return std::nullopt;
}

// SNI for names only; the peer's certificate must name the host, as a DNS
// name or an IP address in its subjectAltName.
Status expectPeerName(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  bool ok;
  if (isIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return Error(ErrorKind::tls, "tls: cannot set the expected server name");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return std::nullopt;
}

// TLS sessions for resumption, in memory only: per client context, and in
// it per host and port, so a session is offered only to the server whose
// certificate and name were verified when it was made.
struct SessionStore {
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> byPeer;
  ~SessionStore() {
    for (auto& [peer, session] : byPeer) SSL_SESSION_free(session);
  }
};

void freeStore(void*, void* store, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionStore*>(store);
}

void freePeer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(peer);
}

int storeIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStore);
  return index;
}

int peerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeer);
  return index;
}

// Called by OpenSSL with each session the server offers for later. A copy
// is kept: OpenSSL marks the connection's own session unusable when the
// connection ends without a close_notify, as zemlo's connections end.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* peer = static_cast<std::string*>(SSL_get_ex_data(ssl, peerIndex()));
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), storeIndex()));
  SSL_SESSION* copy = peer != nullptr && store != nullptr ? SSL_SESSION_dup(session) : nullptr;
  if (copy == nullptr) return 0;
  std::lock_guard lock(store->mu);
  SSL_SESSION*& slot = store->byPeer[*peer];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = copy;
  return 0;  // OpenSSL keeps its own reference
}

SessionStore& sessionStore(SSL_CTX* ctx) {
  static std::mutex setup;
  std::lock_guard lock(setup);
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, storeIndex()));
  if (store == nullptr) {
    store = new SessionStore;
    SSL_CTX_set_ex_data(ctx, storeIndex(), store);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
  }
  return *store;
}

// Offers the session last kept for this peer, and keeps the next one.
void resumeSession(TlsStream& stream, const std::string& host, const std::string& port) {
  SSL* ssl = stream.native_handle();
  std::string peer = joinHostPort(host, port);
  SessionStore& store = sessionStore(SSL_get_SSL_CTX(ssl));
  {
    std::lock_guard lock(store.mu);
    if (auto it = store.byPeer.find(peer); it != store.byPeer.end()) {
      // A copy again, so that this connection's end leaves the kept one usable.
      if (SSL_SESSION* offer = SSL_SESSION_dup(it->second)) {
        SSL_set_session(ssl, offer);
        SSL_SESSION_free(offer);
      }
    }
  }
  SSL_set_ex_data(ssl, peerIndex(), new std::string(std::move(peer)));
}

Error handshakeError(TlsStream& stream, const Deadline& deadline, const beast::error_code& ec) {
  if (deadline.expired()) return timeoutError("tls handshake");
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return Error(
        ErrorKind::tls,
        std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify),
        0, ec);
  }
  return netError("tls handshake", ec);
}

ssl::context& contextOf(const DialOptions& options) {
  return options.tls ? *options.tls : defaultTlsContext();
}

// TLS with the peer's name checked and a kept session offered.
awaitable<Status> handshake(TlsStream& stream, const std::string& host, const std::string& port,
                            Deadline& deadline) {
  if (auto err = expectPeerName(stream, host)) co_return err;
  resumeSession(stream, host, port);
  AbortScope abort(deadline, closer(beast::get_lowest_layer(stream)));
  auto [ec] = co_await stream.async_handshake(noThrow);
  if (ec) co_return handshakeError(stream, deadline, ec);
  co_return std::nullopt;
}

// An https:// proxy: its own TLS, verified as the cloud's is, then CONNECT
// inside it; the tunnel comes back as a socket (tunnel_relay.h).
awaitable<Result<tcp::socket>> tunnelOverTls(tcp::socket socket, const ProxyServer& proxy,
                                             const std::string& authority,
                                             const DialOptions& options, Deadline& deadline) {
  auto tls = std::make_unique<TlsStream>(std::move(socket), contextOf(options));
  if (auto err = co_await handshake(*tls, proxy.host, proxy.port, deadline)) {
    co_return err->wrap("proxyconnect tcp: " + proxy.display());
  }
  if (auto err = co_await openTunnel(*tls, proxy, authority, deadline)) co_return *err;
  co_return relayThrough(std::move(tls));
}

// Where a socks5:// proxy is asked to connect: the target's address,
// looked up here as for a direct connection. socks5h:// sends the name.
awaitable<Result<std::string>> socksTarget(const ProxyServer& proxy, const std::string& host,
                                           const std::string& port, Deadline& deadline) {
  if (proxy.kind == ProxyKind::socks5h || isIpLiteral(host)) co_return host;
  auto endpoints = co_await resolve(host, port, deadline);
  if (!endpoints.ok()) co_return endpoints.error();
  co_return endpoints->begin()->endpoint().address().to_string();
}

// A socket that reaches host:port through the proxy, ready for TLS.
awaitable<Result<tcp::socket>> connectThrough(const ProxyServer& proxy, const std::string& host,
                                              const std::string& port, const DialOptions& options,
                                              Deadline& deadline) {
  const bool socks = proxy.kind == ProxyKind::socks5 || proxy.kind == ProxyKind::socks5h;
  std::string socksHost;
  if (socks) {
    auto target = co_await socksTarget(proxy, host, port, deadline);
    if (!target.ok()) co_return target.error();
    socksHost = std::move(*target);
  }
  auto connected = co_await connectTcp(proxy.host, proxy.port, deadline);
  if (!connected.ok()) co_return connected.error().wrap("proxyconnect tcp: " + proxy.display());
  tcp::socket socket = std::move(*connected);
  const std::string authority = joinHostPort(host, port);
  if (proxy.kind == ProxyKind::https) {
    co_return co_await tunnelOverTls(std::move(socket), proxy, authority, options, deadline);
  }
  Status failed;
  if (socks) {
    failed = co_await socks5::openTunnel(socket, proxy, socksHost, parsePort(port).value_or(0),
                                         deadline);
  } else {
    failed = co_await openTunnel(socket, proxy, authority, deadline);
  }
  if (failed) co_return *failed;
  co_return std::move(socket);
}

}  // namespace

ssl::context& defaultTlsContext() {
  static ssl::context* context = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ignored;
    ctx->set_default_verify_paths(ignored);
    return ctx;
  }();
  return *context;
}

awaitable<Result<std::unique_ptr<TlsStream>>> dialTls(std::string host, std::string port,
                                                      const DialOptions& options,
                                                      Deadline& deadline) {
  auto proxy = proxyFor(options.proxy, host, port);
  if (!proxy.ok()) co_return proxy.error();

  Result<tcp::socket> connected = Error("not dialed");
  if (*proxy) {
    connected = co_await connectThrough(**proxy, host, port, options, deadline);
  } else {
    connected = co_await connectTcp(host, port, deadline);
  }
  if (!connected.ok()) co_return connected.error();
  auto stream = std::make_unique<TlsStream>(std::move(*connected), contextOf(options));
  if (auto err = co_await handshake(*stream, host, port, deadline)) co_return *err;
  co_return std::move(stream);
}

}  // namespace zemlo::platform
