#include "support/loopback_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/async/aliases.h"

namespace zemlo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

LoopbackListener::~LoopbackListener() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> LoopbackListener::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(platform::noThrow);
    if (ec) co_return;
    asio::co_spawn(ioc_, serve_(std::move(socket)), asio::detached);
  }
}

}  // namespace zemlo::test
