#pragma once
// Waits for one operation at a time under a deadline, reused by every
// operation of one direction of a connection. The caller may stop waiting
// when the deadline passes; the operation itself runs on until it completes
// or the socket closes.
//
// Arming a deadline costs no system call and no allocation: the watchdog
// timer stays armed across operations and moves only when a deadline earlier
// than its own comes. When it fires before the operation's deadline (an
// earlier operation's), it re-arms once for the later one.
//
// The waiting coroutine is resumed right inside the completion that ends
// its wait, not after another turn of the event loop. begin(), finish() and
// wait() run on the executor's one thread, and finish() only from a
// completion handler, never from inside a coroutine.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>

#include "platform/async/aliases.h"

namespace zemlo::platform {

class OpWaiter {
 public:
  using Ticket = std::uint64_t;

  explicit OpWaiter(const boost::asio::any_io_executor& executor);
  ~OpWaiter();
  OpWaiter(const OpWaiter&) = delete;
  OpWaiter& operator=(const OpWaiter&) = delete;

  // Starts waiting for a new operation; its completion reports with the ticket.
  Ticket begin(Clock::time_point deadline);
  // The first result for the current ticket counts; stale tickets are ignored.
  void finish(Ticket ticket, boost::system::error_code result);
  // True when the operation completed before its deadline.
  boost::asio::awaitable<bool> wait();
  const boost::system::error_code& result() const;

 private:
  friend class Parking;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zemlo::platform
