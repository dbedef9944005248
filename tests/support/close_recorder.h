#pragma once
// A one-session realtime stand-in over TLS on 127.0.0.1 that notes a close
// frame the moment it is read. FakeCloud records a close frame only once the
// closing handshake completes, so it misses one that the client sends right
// before dropping the connection; this one does not.
//
// Script: "session.created", wait for one message, "session.updated", then
// read until the connection ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/fake_cloud.h"
#include "standin/test_ca.h"
#include "standin/wait.h"

namespace zemlo::test {

class CloseRecorder {
 public:
  explicit CloseRecorder(const TestCert& cert);
  ~CloseRecorder();
  CloseRecorder(const CloseRecorder&) = delete;
  CloseRecorder& operator=(const CloseRecorder&) = delete;

  std::string host() const;  // "127.0.0.1:PORT", for DASHSCOPE_HOST
  std::uint16_t port() const { return port_; }

  // True once count messages arrived; false when the session ended first or
  // timeout passed.
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = kWaitLimit) const;
  bool waitForEnd(std::chrono::milliseconds timeout = kWaitLimit) const;

  std::vector<std::string> messages() const;
  std::optional<CloseFrame> closeFrame() const;
  std::string endError() const;

 private:
  using Ws =
      boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<boost::system::error_code> run(Ws& ws);
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const;

  boost::asio::ssl::context ctx_;  // outlives the session, which ioc_ holds
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::optional<CloseFrame> closeFrame_;
  bool ended_ = false;
  std::string endError_;
  std::thread thread_;
};

}  // namespace zemlo::test
