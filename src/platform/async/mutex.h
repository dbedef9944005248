#pragma once
// A lock for coroutines: waiting for it suspends the coroutine instead of
// blocking the thread, so it may be held across co_await. Waiters get it in
// the order they asked.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/aliases.h"

namespace zemlo::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  boost::asio::awaitable<Guard> lock() {
    // The one buffer place is the lock: a send waits while it is taken.
    co_await slot_.async_send(boost::system::error_code{}, noThrow);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace zemlo::platform
