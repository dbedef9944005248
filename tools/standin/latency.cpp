/*
 * Makes a loopback server answer late by passing each TCP connection through timed queues. start()
 * opens the acceptor and spawns acceptLoop, which spawns one relay per connection; that waits a
 * round trip, connects to the target and runs two Pipes over the sockets of one Link, one for each
 * direction. A Pipe's reading and writing coroutines share a queue and a timer with no lock, so
 * only one thread at a time may run the io_context.
 */
#include "standin/latency.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/async/aliases.h"

namespace zemlo::test {
namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using platform::noThrow;
using platform::Clock;

namespace {

// One direction: the reader stamps each piece with when it may leave, the
// writer sends it then. An empty piece stands for the end of the stream.
struct Pipe {
  Pipe(tcp::socket& in, tcp::socket& out, Clock::duration delay)
      : from(in), to(out), delay(delay), wake(in.get_executor()) {}

  awaitable<void> read() {
    char buffer[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), noThrow);
      // Due times count from arrival, not from the previous send, so the delay does not add up:
      // with 50 ms, pieces read at 0 and 1 ms leave at 50 and 51. A successful read brings at
      // least one byte, so only an error or the end of the stream queues an empty piece.
      queue.emplace_back(Clock::now() + delay, ec ? std::string() : std::string(buffer, n));
      wake.cancel();
      if (ec) co_return;
    }
  }

  awaitable<void> write() {
    for (;;) {
      while (queue.empty()) {
        // This timer never expires by itself and serves as a wake-up signal: read() cancels it
        // after queueing. A cancel that comes while the writer is busy wakes nobody, but the loop
        // then finds the queue filled and does not wait.
        wake.expires_at(Clock::time_point::max());
        co_await wake.async_wait(noThrow);
      }
      auto [at, bytes] = std::move(queue.front());
      queue.pop_front();
      asio::steady_timer until(to.get_executor(), at);
      co_await until.async_wait(noThrow);
      boost::system::error_code ignored;
      if (bytes.empty()) {
        // Ends only the sending side, so the opposite Pipe can still deliver an answer after the
        // request side has finished.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(bytes), noThrow);
      if (ec) {
        // The far side is gone: so is this connection, both ways.
        to.close(ignored);
        from.close(ignored);
        co_return;
      }
    }
  }

  tcp::socket& from;
  tcp::socket& to;
  const Clock::duration delay;
  asio::steady_timer wake;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
};

struct Link {
  explicit Link(tcp::socket accepted)
      : client(std::move(accepted)), server(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;
};

awaitable<void> relay(std::shared_ptr<Link> link, std::uint16_t targetPort,
                      std::chrono::milliseconds roundTrip) {
  // With a round trip of 100 ms, the connect starts at 100, bytes the client sent at once reach
  // the server at 150, and an immediate answer is back at 200.
  asio::steady_timer handshake(link->client.get_executor(), roundTrip);
  co_await handshake.async_wait(noThrow);
  auto [ec] =
      co_await link->server.async_connect({asio::ip::address_v4::loopback(), targetPort}, noThrow);
  if (ec) co_return;
  // Converted to the clock's finer unit before halving, so 5 ms gives 2.5 ms and not 2.
  auto half = std::chrono::duration_cast<Clock::duration>(roundTrip) / 2;
  auto up = std::make_shared<Pipe>(link->client, link->server, half);
  auto down = std::make_shared<Pipe>(link->server, link->client, half);
  auto ex = link->client.get_executor();
  for (const auto& pipe : {up, down}) {
    // A Pipe holds mere references to the Link's sockets, so each task captures both pointers; the
    // sockets live until the last task ends.
    asio::co_spawn(
        ex, [pipe, link]() { return pipe->read(); }, asio::detached);
    asio::co_spawn(
        ex, [pipe, link]() { return pipe->write(); }, asio::detached);
  }
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::uint16_t targetPort,
                           std::chrono::milliseconds roundTrip) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(noThrow);
    if (ec) co_return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto link = std::make_shared<Link>(std::move(socket));
    asio::co_spawn(acceptor.get_executor(), relay(link, targetPort, roundTrip), asio::detached);
  }
}

}  // namespace

LatencyRelay::LatencyRelay(asio::io_context& ioc, std::uint16_t targetPort,
                           std::chrono::milliseconds roundTrip)
    : ioc_(ioc), acceptor_(ioc), targetPort_(targetPort), roundTrip_(roundTrip) {}

void LatencyRelay::start(std::uint16_t listenPort) {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), listenPort);
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the
  // message.
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("latency relay: listen on 127.0.0.1:" + std::to_string(listenPort) +
                             ": " + ec.message());
  }
  asio::co_spawn(ioc_, acceptLoop(acceptor_, targetPort_, roundTrip_), asio::detached);
}

std::uint16_t LatencyRelay::port() const {
  // Needs a successful start() first: an acceptor that is not open has no local endpoint, and this
  // call throws.
  return acceptor_.local_endpoint().port();
}

}  // namespace zemlo::test
