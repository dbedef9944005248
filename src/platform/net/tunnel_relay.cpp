#include "platform/net/tunnel_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>

#include "platform/async/aliases.h"
#include "platform/net/net_error.h"

namespace zemlo::platform {
namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

namespace {

struct Relay {
  Relay(std::unique_ptr<TlsStream> p, Local::socket l) : proxy(std::move(p)), local(std::move(l)) {}

  // Either side's end or failure ends both; nothing waits for a half-close.
  void endBoth() {
    boost::system::error_code ignored;
    proxy->next_layer().close(ignored);
    local.close(ignored);
  }

  std::unique_ptr<TlsStream> proxy;
  Local::socket local;
  std::array<char, 16 * 1024> toProxy{};  // a TLS record's worth each way
  std::array<char, 16 * 1024> fromProxy{};
};

awaitable<void> copyToProxy(std::shared_ptr<Relay> relay) {
  for (;;) {
    auto [ec, n] = co_await relay->local.async_read_some(asio::buffer(relay->toProxy), noThrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*relay->proxy, asio::buffer(relay->toProxy.data(), n),
                                               noThrow);
    if (wec) break;
  }
  relay->endBoth();
}

awaitable<void> copyFromProxy(std::shared_ptr<Relay> relay) {
  for (;;) {
    auto [ec, n] = co_await relay->proxy->async_read_some(asio::buffer(relay->fromProxy), noThrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(relay->local,
                                               asio::buffer(relay->fromProxy.data(), n), noThrow);
    if (wec) break;
  }
  relay->endBoth();
}

// Where send() takes no MSG_NOSIGNAL, a write to a closed pair must not
// raise SIGPIPE either; Asio sets this only on sockets it opens itself.
void noSigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

}  // namespace

Result<tcp::socket> relayThrough(std::unique_ptr<TlsStream> proxyConnection) {
  auto executor = proxyConnection->get_executor();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return Error("proxyconnect tcp: socket pair: " + errnoText(errno));
  }
  noSigpipe(fds[0]);
  noSigpipe(fds[1]);
  boost::system::error_code ec;
  tcp::socket tunnel(executor);
  Local::socket local(executor);
  // A stream socket reads and writes the same whatever its family; the
  // protocol given here is only Asio's tag.
  tunnel.assign(tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return netError("proxyconnect tcp: socket pair", ec);
  }
  local.assign(Local(), fds[1], ec);
  if (ec) {
    ::close(fds[1]);
    return netError("proxyconnect tcp: socket pair", ec);
  }
  auto relay = std::make_shared<Relay>(std::move(proxyConnection), std::move(local));
  asio::co_spawn(executor, copyToProxy(relay), asio::detached);
  asio::co_spawn(executor, copyFromProxy(relay), asio::detached);
  return tunnel;
}

}  // namespace zemlo::platform
