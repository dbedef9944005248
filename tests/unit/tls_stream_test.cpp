// The client TLS stream that runs OpenSSL on the socket itself: full-duplex
// traffic larger than the socket buffers, how a peer's end reads, and a
// closed socket whose descriptor number is taken again.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/aliases.h"
#include "platform/net/tls_stream.h"
#include "standin/test_ca.h"
#include "support/fake_http.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A TLS server for one connection on 127.0.0.1, run by blocking OpenSSL
// calls in a thread of its own; after the handshake it plays the script.
class OneConnectionServer {
 public:
  using Script = std::function<void(SSL*, int fd)>;

  OneConnectionServer(const test::TestCert& cert, Script script) : script_(std::move(script)) {
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }

  ~OneConnectionServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept still waiting
    thread_.join();
  }

  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    // OpenSSL writes an alert with write(2) when the client went first.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    boost::system::error_code ec;
    tcp::socket peer(io_);
    acceptor_.accept(peer, ec);
    if (ec) return;
    // No blocking call below outlives a client that went silent.
    timeval limit{10, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_.native_handle());
    SSL_set_fd(ssl, peer.native_handle());
    if (SSL_accept(ssl) == 1) script_(ssl, peer.native_handle());
    SSL_free(ssl);
  }

  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  Script script_;
  std::thread thread_;
};

// A server that sends nothing and waits for the client to go.
void untilTheClientGoes(SSL* ssl, int) {
  char byte;
  SSL_read(ssl, &byte, 1);
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    client_.add_certificate_authority(asio::buffer(ca_.certPem()));
    client_.set_verify_mode(asio::ssl::verify_peer);
  }

  test::TestCert serverCert() const { return ca_.issue({}, {"127.0.0.1"}); }

  // A verified connection to the server, or null with a test failure.
  awaitable<std::unique_ptr<TlsStream>> connect(const OneConnectionServer& server,
                                                int sendBufferBytes = 0) {
    tcp::socket socket(co_await asio::this_coro::executor, tcp::v4());
    if (sendBufferBytes > 0) socket.set_option(tcp::socket::send_buffer_size(sendBufferBytes));
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
    auto [connectError] = co_await socket.async_connect(at, noThrow);
    if (connectError) {
      ADD_FAILURE() << "connect: " << connectError.message();
      co_return nullptr;
    }
    auto stream = std::make_unique<TlsStream>(std::move(socket), client_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream->native_handle()), "127.0.0.1");
    auto [ec] = co_await stream->async_handshake(noThrow);
    if (ec) {
      ADD_FAILURE() << "handshake: " << ec.message();
      co_return nullptr;
    }
    co_return stream;
  }

  test::TestCa ca_;
  asio::ssl::context client_{asio::ssl::context::tls_client};
};

// Reads are pending while writes wait for room, as on a WebSocket: what the
// server echoes comes back whole and in order.
TEST_F(TlsStreamTest, CarriesMoreThanTheSocketsHoldBothWaysAtOnce) {
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  std::string sent(kBytes, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

  OneConnectionServer server(serverCert(), [](SSL* ssl, int) {
    char block[16 * 1024];
    for (std::size_t echoed = 0; echoed < kBytes;) {
      int n = SSL_read(ssl, block, sizeof block);
      if (n <= 0 || SSL_write(ssl, block, n) != n) return;
      echoed += static_cast<std::size_t>(n);
    }
  });
  test::runAwaitable([&]() -> awaitable<void> {
    auto stream = co_await connect(server, 16 * 1024);
    CO_ASSERT(stream, "no connection");
    std::string received(kBytes, '\0');
    // The operators flatten the two results into one tuple.
    auto [writeError, written, read] =
        co_await (asio::async_write(*stream, asio::buffer(sent), noThrow) &&
                  asio::async_read(*stream, asio::buffer(received), noThrow));
    auto [readError, got] = read;
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_FALSE(readError) << readError.message();
    EXPECT_EQ(written, kBytes);
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(received == sent) << "the echo differs from what was sent";
  }());
}

TEST_F(TlsStreamTest, APeersEndReadsAsItCame) {
  struct Case {
    const char* name;
    OneConnectionServer::Script end;
    boost::system::error_code expected;
  };
  const Case cases[] = {
      {"close_notify, then the connection closes", [](SSL* ssl, int) { SSL_shutdown(ssl); },
       asio::error::eof},
      {"the connection closes without close_notify",
       [](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); }, asio::ssl::error::stream_truncated},
      {"the connection is reset",
       [](SSL*, int fd) {
         linger now{1, 0};
         // The server closes the descriptor when the script ends.
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
       },
       asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnectionServer server(serverCert(), c.end);
    test::runAwaitable([&]() -> awaitable<void> {
      auto stream = co_await connect(server);
      CO_ASSERT(stream, "no connection");
      char byte;
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(&byte, 1), noThrow);
      EXPECT_EQ(ec, c.expected) << ec.message();
      EXPECT_EQ(n, 0u);
    }());
  }
}

// As with a socket: the stream may go while a read waits, which then ends
// cancelled without touching what is gone.
TEST_F(TlsStreamTest, AReadPendingWhenTheStreamGoesEndsCancelled) {
  OneConnectionServer server(serverCert(), untilTheClientGoes);
  test::runAwaitable([&]() -> awaitable<void> {
    auto stream = co_await connect(server);
    CO_ASSERT(stream, "no connection");
    auto ended = std::make_shared<std::optional<boost::system::error_code>>();
    static char byte;
    stream->async_read_some(asio::buffer(&byte, 1),
                            [ended](boost::system::error_code ec, std::size_t) { *ended = ec; });
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    stream.reset();
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await settle.async_wait(asio::use_awaitable);
    CO_ASSERT(ended->has_value(), "the read never ended");
    EXPECT_EQ(**ended, asio::error::operation_aborted) << (*ended)->message();
  }());
}

// After a close, the descriptor's number may belong to another socket at
// once: a write then must fail, not go out on that socket.
TEST_F(TlsStreamTest, AClosedSocketIsNeverWrittenThrough) {
  OneConnectionServer server(serverCert(), untilTheClientGoes);
  test::runAwaitable([&]() -> awaitable<void> {
    auto stream = co_await connect(server);
    CO_ASSERT(stream, "no connection");
    const int oldFd = stream->next_layer().native_handle();
    stream->next_layer().close();
    int pair[2];
    CO_ASSERT(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "no socket pair");
    if (pair[0] != oldFd && pair[1] != oldFd) ADD_FAILURE() << "the number was not taken again";

    auto [ec, n] = co_await stream->async_write_some(asio::buffer("x", 1), noThrow);
    EXPECT_EQ(ec, asio::error::bad_descriptor) << ec.message();
    char byte;
    for (int fd : pair) {
      errno = 0;
      EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1)
          << "the write went out on descriptor " << fd;
      EXPECT_EQ(errno, EAGAIN);
    }
    for (int fd : pair) ::close(fd);
  }());
}

}  // namespace
}  // namespace zemlo::platform
