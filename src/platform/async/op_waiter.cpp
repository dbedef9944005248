#include "platform/async/op_waiter.h"

#include <boost/asio/steady_timer.hpp>

namespace zemlo::platform {
namespace asio = boost::asio;

struct OpWaiter::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& ex) : wake(ex), watchdog(ex) {}

  // Never expires: cancelled to resume the waiter.
  asio::steady_timer wake;
  asio::steady_timer watchdog;
  Clock::time_point watchdogAt = Clock::time_point::max();  // max: not armed
  std::uint64_t watchdogArming = 0;  // tells a superseded expiry from the current one

  Ticket ticket = 0;
  Clock::time_point deadline = Clock::time_point::max();
  bool pending = false;
  bool done = false;
  bool timedOut = false;
  boost::system::error_code result;

  bool waiting() const { return pending && !done && !timedOut; }

  void cover(Clock::time_point at) {
    if (at >= watchdogAt) return;
    watchdogAt = at;
    watchdog.expires_at(at);
    watchdog.async_wait([self = shared_from_this(), arming = ++watchdogArming](
                            boost::system::error_code ec) { self->onWatchdog(ec, arming); });
  }

  void onWatchdog(boost::system::error_code ec, std::uint64_t arming) {
    if (ec || arming != watchdogArming) return;
    watchdogAt = Clock::time_point::max();
    if (!waiting()) return;
    if (Clock::now() < deadline) return cover(deadline);
    timedOut = true;
    wake.cancel();
  }

  void stop() {
    ++watchdogArming;
    watchdog.cancel();
    wake.cancel();
  }
};

OpWaiter::OpWaiter(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

OpWaiter::~OpWaiter() {
  state_->stop();
}

OpWaiter::Ticket OpWaiter::begin(Clock::time_point deadline) {
  auto& s = *state_;
  s.pending = true;
  s.done = false;
  s.timedOut = false;
  s.result = {};
  s.deadline = deadline;
  if (deadline != Clock::time_point::max()) s.cover(deadline);
  return ++s.ticket;
}

void OpWaiter::finish(Ticket ticket, boost::system::error_code result) {
  auto& s = *state_;
  if (ticket != s.ticket || !s.waiting()) return;
  s.done = true;
  s.result = result;
  s.wake.cancel();
}

asio::awaitable<bool> OpWaiter::wait() {
  auto s = state_;
  if (s->waiting()) {
    s->wake.expires_at(Clock::time_point::max());
    co_await s->wake.async_wait(noThrow);
  }
  s->pending = false;
  co_return s->done;
}

const boost::system::error_code& OpWaiter::result() const {
  return state_->result;
}

}  // namespace zemlo::platform
