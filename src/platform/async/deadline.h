#pragma once
// A time limit over a run of asynchronous steps. When it passes, the abort
// action registered for the step in flight runs (closing a socket, cancelling
// a lookup), so that step fails and the caller can tell why.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/async/aliases.h"

namespace zemlo::platform {


class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, Clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Replaces the action to run on expiry (or on trip()).
  void onExpiry(std::function<void()> abort);
  // Runs the abort action now, as a cancellation from outside.
  void trip();
  bool expired() const;
  bool tripped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Registers an abort action for as long as one step runs.
class AbortScope {
 public:
  AbortScope(Deadline& deadline, std::function<void()> abort) : deadline_(deadline) {
    deadline_.onExpiry(std::move(abort));
  }
  ~AbortScope() { deadline_.onExpiry(nullptr); }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  Deadline& deadline_;
};

// An abort action that closes a socket (or the lowest layer of a stream).
template <class Socket>
std::function<void()> closer(Socket& socket) {
  return [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
}

}  // namespace zemlo::platform
