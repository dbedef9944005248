// The spare connection handed over while TLS 1.3 session tickets come in:
// take() returns, and the stream it gives carries the session on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/aliases.h"
#include "platform/net/spare_connection.h"
#include "standin/fake_cloud.h"
#include "standin/test_ca.h"
#include "support/fake_http.h"
#include "support/tcp_states.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Any one step that takes this long is taken to hang.
constexpr std::chrono::seconds kStepLimit{10};

// A TLS 1.3 server for one connection on 127.0.0.1, with blocking OpenSSL
// calls in a thread of its own, so that the test decides when each byte
// goes out: no session ticket with the handshake, tickets when asked for,
// then "pong" for each "ping" until the client goes.
class TicketServer {
 public:
  explicit TicketServer(const test::TestCert& cert) {
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(tls_.native_handle(), 0);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TicketServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes a poll for a client
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  TicketServer(const TicketServer&) = delete;
  TicketServer& operator=(const TicketServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The client's port once the handshake is done on this side.
  std::optional<std::uint16_t> clientPort() const {
    std::lock_guard lock(mu_);
    return clientPort_;
  }

  // Sends tickets until at least minBytes went out, one at least; the bytes
  // sent, or null when that failed.
  std::optional<std::size_t> sendTickets(std::size_t minBytes) {
    std::unique_lock lock(mu_);
    ticketRequest_ = std::max<std::size_t>(minBytes, 1);
    cv_.notify_all();
    if (!cv_.wait_for(lock, kStepLimit, [this] { return ticketBytes_.has_value(); }) ||
        *ticketBytes_ == 0) {
      return std::nullopt;
    }
    return *ticketBytes_;
  }

 private:
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kStepLimit / 1ms)) != 1) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) return;
    // No blocking call below outlives a client that went silent.
    timeval limit{kStepLimit.count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_.native_handle());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mu_);
        clientPort_ = ntohs(peer.sin_port);
      }
      talk(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  void talk(SSL* ssl) {
    std::size_t minBytes;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kStepLimit, [this] { return stopping_ || ticketRequest_; }) ||
          stopping_) {
        return;
      }
      minBytes = *ticketRequest_;
    }
    // Each ticket goes out as a record of its own when the handshake
    // function flushes it.
    BIO* out = SSL_get_wbio(ssl);
    const auto before = BIO_number_written(out);
    bool ok;
    do {
      ok = SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1;
    } while (ok && BIO_number_written(out) - before < minBytes);
    {
      std::lock_guard lock(mu_);
      ticketBytes_ = ok ? static_cast<std::size_t>(BIO_number_written(out) - before) : 0;
    }
    cv_.notify_all();

    char ping[4];
    while (SSL_read(ssl, ping, sizeof ping) == 4 && std::string_view(ping, 4) == "ping") {
      if (SSL_write(ssl, "pong", 4) != 4) break;
    }
  }

  asio::ssl::context tls_{asio::ssl::context::tls_server};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::uint16_t> clientPort_;
  std::optional<std::size_t> ticketRequest_;
  std::optional<std::size_t> ticketBytes_;  // 0: sending failed
  bool stopping_ = false;
  std::thread thread_;
};

// op's result, or null when kStepLimit passed first (op is then cancelled).
template <class T>
awaitable<std::optional<T>> withinStepLimit(awaitable<T> op) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kStepLimit);
  auto first = co_await (std::move(op) || limit.async_wait(asio::use_awaitable));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Blocks the calling thread until the socket at localPort holds count bytes
// from remotePort that nobody has read.
bool waitForUnread(std::uint16_t localPort, std::uint16_t remotePort, std::size_t count) {
  const auto until = Clock::now() + kStepLimit;
  do {
    auto unread = test::unreadBytes(localPort, remotePort);
    if (unread && *unread >= count) return true;
    std::this_thread::sleep_for(1ms);
  } while (Clock::now() < until);
  return false;
}

class SpareConnectionTest : public ::testing::Test {
 protected:
  SpareConnectionTest() { tls_.add_certificate_authority(asio::buffer(ca_.certPem())); }

  test::TestCa ca_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

// Tickets arrive while the spare is held, and take() comes right behind the
// read that takes them in. Cancelling the socket then may find no read to
// cancel: when a read completes at once its completion waits in the queue,
// and the TLS read that gets those bytes goes on to start another.
TEST_F(SpareConnectionTest, TakeReturnsAWholeStreamWhileTicketsArrive) {
#ifndef __linux__
  GTEST_SKIP() << "waits for the tickets through /proc/net/tcp, which only Linux has";
#endif
  struct Case {
    const char* name;
    std::size_t ticketBytes;
  };
  const Case cases[] = {
      {"one ticket", 1},
      // More than one TLS read buffer (17 KB) holds: the socket read that
      // follows a full buffer is tried at once, finds the rest, and its
      // completion is queued behind take().
      {"more tickets than one read takes", 48 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TicketServer server(test::cloudCert(ca_));
    DialOptions options{&tls_, ProxySettings{}};
    auto key = ConnectionPool::keyFor("127.0.0.1", std::to_string(server.port()), options);
    ASSERT_TRUE(key);

    test::runAwaitable([&]() -> awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto& spares = SpareConnection::of(executor);
      spares.prepare(executor, *key, options);

      std::optional<std::uint16_t> clientPort;
      asio::steady_timer tick(executor);
      for (auto until = Clock::now() + kStepLimit;
           !(clientPort = server.clientPort()) && Clock::now() < until;) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      CO_ASSERT(clientPort, "no TLS handshake");
      // The client's last handshake write completes, and the spare's watch
      // starts its read, before this runs again.
      co_await asio::post(executor, asio::use_awaitable);

      auto sent = server.sendTickets(c.ticketBytes);
      CO_ASSERT(sent, "the server sent no tickets");
      // This thread waits, so the client reads nothing until all is there.
      CO_ASSERT(waitForUnread(*clientPort, server.port(), *sent),
                "the tickets did not arrive: " << *sent << " bytes");
      // One turn for the reactor to find the socket readable and queue its
      // read, one for that read to run; take() comes next.
      co_await asio::post(executor, asio::use_awaitable);
      co_await asio::post(executor, asio::use_awaitable);

      auto taken = co_await withinStepLimit(spares.take(*key));
      CO_ASSERT(taken, "take() did not return");
      CO_ASSERT(*taken, "take() gave no stream");

      // The TLS state is whole: the rest of the tickets, then the reply.
      TlsStream& stream = **taken;
      auto [writeError, written] =
          co_await asio::async_write(stream, asio::buffer(std::string_view("ping")), noThrow);
      CO_ASSERT(!writeError, writeError.message());
      char reply[4] = {};
      auto read = co_await withinStepLimit(asio::async_read(stream, asio::buffer(reply), noThrow));
      CO_ASSERT(read, "no reply");
      auto [readError, n] = *read;
      CO_ASSERT(!readError, readError.message());
      EXPECT_EQ(std::string_view(reply, n), "pong");
    }());
  }
}

}  // namespace
}  // namespace zemlo::platform
