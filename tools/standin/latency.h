#pragma once
// A TCP relay on 127.0.0.1 that makes a loopback server seem far away:
// every byte in each direction is held for half the round trip, and a new
// connection's first bytes wait one round trip more, as a TCP handshake
// would. Runs on the caller's io_context; bytes keep their order and the
// relay never holds back the reading side, so throughput stays as it is.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

namespace zemlo::test {

class LatencyRelay {
 public:
  LatencyRelay(boost::asio::io_context& ioc, std::uint16_t targetPort,
               std::chrono::milliseconds roundTrip);
  // Listens on 127.0.0.1:listenPort (0: any free port) and starts
  // accepting; throws std::runtime_error when it cannot.
  void start(std::uint16_t listenPort);
  std::uint16_t port() const;

 private:
  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t targetPort_;
  std::chrono::milliseconds roundTrip_;
};

}  // namespace zemlo::test
