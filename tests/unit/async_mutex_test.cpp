#include "platform/async/mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Each holder keeps the lock across a few turns of the loop, as a write
// does while its frame goes out; the others must wait their turn, in order.
TEST(AsyncMutex, HoldersTakeTurnsInTheOrderTheyAsked) {
  asio::io_context ioc{1};
  AsyncMutex mutex(ioc.get_executor());
  std::vector<std::string> trace;
  int holding = 0;
  auto holder = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    ++holding;
    EXPECT_EQ(holding, 1) << name << " holds the lock with another";
    trace.push_back(name + " in");
    for (int turn = 0; turn < 3; ++turn) co_await asio::post(ioc, asio::use_awaitable);
    trace.push_back(name + " out");
    --holding;
  };
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(ioc, holder(name), asio::detached);
  ioc.run();

  const std::vector<std::string> expected{"a in", "a out", "b in", "b out", "c in", "c out"};
  EXPECT_EQ(trace, expected);

  // Free again once everyone is done.
  bool again = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto guard = co_await mutex.lock();
        again = true;
      },
      asio::detached);
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace zemlo::platform
