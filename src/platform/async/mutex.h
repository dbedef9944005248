#pragma once
// A lock for coroutines: waiting for it suspends the coroutine instead of
// blocking the thread, so it may be held across co_await. Waiters get it in
// the order they asked. For coroutines of one thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <utility>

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

  explicit AsyncMutex(const boost::asio::any_io_executor& executor)
      : turn_(executor, Clock::time_point::max()) {}

  // A free lock is taken at once, without a turn of the event loop.
  boost::asio::awaitable<Guard> lock() {
    if (locked_) {
      ++waiting_;
      // Woken by unlock() with the lock handed over.
      co_await turn_.async_wait(noThrow);
    }
    locked_ = true;
    co_return Guard(this);
  }

 private:
  void unlock() {
    if (waiting_ == 0) {
      locked_ = false;
      return;
    }
    --waiting_;
    turn_.cancel_one();  // the longest waiting first
  }

  // Never expires: its waits are the queue.
  boost::asio::steady_timer turn_;
  std::size_t waiting_ = 0;
  bool locked_ = false;
};

}  // namespace zemlo::platform
