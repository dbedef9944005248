/*
 * Runs the registered abort action when the timer fires or trip() is called, whichever comes
 * first; the other then does nothing. The pending wait shares ownership of State, so State can
 * outlive the Deadline.
 */
#include "platform/async/deadline.h"

namespace zemlo::platform {

struct Deadline::State {
  explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  std::function<void()> abort;
  bool expired = false;
  bool tripped = false;

  void fire() {
    if (abort) {
      // Moved out and cleared before the call, so it runs once even if it calls back into the
      // Deadline.
      auto run = std::move(abort);
      abort = nullptr;
      run();
    }
  }
};

Deadline::Deadline(const boost::asio::any_io_executor& executor, Clock::time_point at)
    : state_(std::make_shared<State>(executor)) {
  state_->timer.expires_at(at);
  state_->timer.async_wait([s = state_](boost::system::error_code ec) {
    if (ec || s->tripped) return;
    s->expired = true;
    s->fire();
  });
}

Deadline::~Deadline() {
  // cancel() cannot stop a completion already queued, so the action is cleared as well.
  state_->abort = nullptr;
  state_->timer.cancel();
}

void Deadline::onExpiry(std::function<void()> abort) {
  if (state_->expired || state_->tripped) {
    // Too late for the step to start cleanly: stop it at once.
    if (abort) abort();
    return;
  }
  state_->abort = std::move(abort);
}

void Deadline::trip() {
  if (state_->expired || state_->tripped) return;
  state_->tripped = true;
  state_->fire();
}

bool Deadline::expired() const { return state_->expired; }
bool Deadline::tripped() const { return state_->tripped; }

}  // namespace zemlo::platform
