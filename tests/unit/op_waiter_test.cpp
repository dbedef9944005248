// A coroutine parked on a waiter that only it owns: nothing but the end of
// the io_context can free it, and that end must.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "platform/async/op_waiter.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;

TEST(OpWaiter, AWaitStillParkedEndsWithTheContext) {
  auto ended = std::make_shared<bool>(false);
  auto resumed = std::make_shared<bool>(false);
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [ended, resumed]() -> asio::awaitable<void> {
          struct OnEnd {
            std::shared_ptr<bool> flag;
            ~OnEnd() { *flag = true; }
          } onEnd{ended};
          auto waiter = std::make_shared<OpWaiter>(co_await asio::this_coro::executor);
          waiter->begin(Clock::time_point::max());  // nothing will finish it
          co_await waiter->wait();
          *resumed = true;
        },
        asio::detached);
    context.poll();  // the coroutine starts and waits; run() would wait with it
    EXPECT_FALSE(*ended);
  }
  EXPECT_TRUE(*ended) << "the parked coroutine outlived its io_context";
  EXPECT_FALSE(*resumed);
}

}  // namespace
}  // namespace zemlo::platform
