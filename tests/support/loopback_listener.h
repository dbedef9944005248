#pragma once
// A listener on 127.0.0.1 with a thread of its own, for the in-process test
// servers: every accepted connection is served by a coroutine of its own.
// Destroying it stops the loop, joins the thread and ends the coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <thread>

namespace zemlo::test {

class LoopbackListener {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Listens on a free port and starts serving at once.
  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::awaitable<void> acceptLoop();

  Serve serve_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zemlo::test
