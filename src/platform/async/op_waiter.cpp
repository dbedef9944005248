#include "platform/async/op_waiter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace zemlo::platform {
namespace asio = boost::asio;

namespace {

// A waiting coroutine, held here instead of in a pending timer.
using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

}  // namespace

struct OpWaiter::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& ex);
  ~State();

  asio::steady_timer watchdog;
  Clock::time_point watchdogAt = Clock::time_point::max();  // max: not armed
  std::uint64_t watchdogArming = 0;  // tells a superseded expiry from the current one

  Ticket ticket = 0;
  Clock::time_point deadline = Clock::time_point::max();
  bool pending = false;
  bool done = false;
  bool timedOut = false;
  boost::system::error_code result;

  std::optional<Resume> parked;
  class Parking* parking;
  State* previousParked = nullptr;  // the parking's list, while parked
  State* nextParked = nullptr;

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
    resumeNow();
  }

  void park(Resume resume);
  std::optional<Resume> unpark();
  // Called from a completion handler: the coroutine runs on from here.
  void resumeNow() {
    if (auto resume = unpark()) (*resume)();
  }

  void stop() {
    ++watchdogArming;
    watchdog.cancel();
    // Posted: whoever destroys the waiter must not have the coroutine run
    // inside that call.
    if (auto resume = unpark()) asio::post(std::move(*resume));
  }
};

// The coroutines parked on one io_context. A parked coroutine may own what
// owns its waiter, so at the context's shutdown nothing else would free it:
// this service ends each one, as the context does with pending operations.
class Parking final : public asio::execution_context::service {
 public:
  using key_type = Parking;
  static inline asio::execution_context::id id;

  explicit Parking(asio::execution_context& context) : service(context) {}

  static Parking& of(const asio::any_io_executor& executor) {
    return asio::use_service<Parking>(asio::query(executor, asio::execution::context));
  }

  void add(OpWaiter::State* state) {
    state->previousParked = nullptr;
    state->nextParked = first_;
    if (first_) first_->previousParked = state;
    first_ = state;
  }

  void remove(OpWaiter::State* state) {
    if (state->previousParked) state->previousParked->nextParked = state->nextParked;
    if (state->nextParked) state->nextParked->previousParked = state->previousParked;
    if (first_ == state) first_ = state->nextParked;
    state->previousParked = state->nextParked = nullptr;
  }

 private:
  void shutdown() override {
    while (first_) {
      auto resume = first_->unpark();  // takes it off the list
      // Destroying the coroutine may free further states, parked ones too,
      // which leave the list as they go.
      resume.reset();
    }
  }

  OpWaiter::State* first_ = nullptr;
};

OpWaiter::State::State(const asio::any_io_executor& ex) : watchdog(ex), parking(&Parking::of(ex)) {}

OpWaiter::State::~State() {
  if (parked) parking->remove(this);
}

void OpWaiter::State::park(Resume resume) {
  parked.emplace(std::move(resume));
  parking->add(this);
}

std::optional<Resume> OpWaiter::State::unpark() {
  if (!parked) return std::nullopt;
  std::optional<Resume> resume(std::move(parked));
  parked.reset();
  parking->remove(this);
  return resume;
}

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
  s.resumeNow();
}

asio::awaitable<bool> OpWaiter::wait() {
  auto s = state_;
  if (s->waiting()) {
    // A raw pointer, as s keeps the state: g++ 12 destroys this lambda twice
    // (a coroutine parameter inside Asio), which a shared_ptr copy would not survive.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [state = s.get()](Resume resume) { state->park(std::move(resume)); }, asio::use_awaitable);
  }
  s->pending = false;
  co_return s->done;
}

const boost::system::error_code& OpWaiter::result() const {
  return state_->result;
}

}  // namespace zemlo::platform
