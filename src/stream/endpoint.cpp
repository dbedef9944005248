/*
 * Bridges one WebSocket client to the cloud's speech service. The handler upgrades the request,
 * builds a shared Session and awaits SessionRun::run, which opens the upstream side, starts two
 * relay tasks, waits for the first of them to end, deals with that ending and closes both
 * connections. The tasks are detached, so they hand back their results through the slots in
 * Session and wake the waiting coroutine by cancelling its timer.
 */
#include "stream/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <memory>

#include "contract.h"
#include "platform/async/aliases.h"
#include "platform/sys/logger.h"
#include "platform/net/websocket.h"
#include "stream/downlink.h"
#include "stream/errors.h"
#include "stream/setup.h"
#include "stream/upgrade.h"
#include "stream/uplink.h"

namespace zemlo::stream {
namespace asio = boost::asio;
using asio::awaitable;
using platform::WebSocketPtr;
using platform::Clock;
using namespace contract;

namespace {

// What the session and its two relay tasks share; the tasks keep it alive
// after the handler has returned.
struct Session {
  // The client is attached from the start, but the cloud peer stays without a connection until
  // open() has dialled. That is why close() tests only the cloud.
  Session(WebSocketPtr clientConn, const asio::any_io_executor& ex, const StreamLimits& limits)
      : client(ex, limits.write), cloud(ex, limits.write), wake(ex) {
    client.attach(std::move(clientConn));
  }

  // Depositing a relay task's result never waits.
  template <class T>
  void deposit(std::optional<T>& slot, T result) {
    // The slot is filled before the timer is cancelled, so the waiter finds the result when it
    // tests again. If nobody is waiting, the cancel does nothing and the next waitFor sees the
    // slot before it sleeps.
    slot = std::move(result);
    wake.cancel();
  }

  // Waits until a slot is filled or the time comes; true when filled.
  awaitable<bool> waitFor(const std::function<bool()>& filled, Clock::time_point until) {
    // A deposit and the deadline both merely end the wait, so the condition is tested after each
    // wake. The answer comes from the slot and not from how the wait ended: a result that arrives
    // right at the deadline still counts.
    while (!filled() && Clock::now() < until) {
      wake.expires_at(until);
      co_await wake.async_wait(platform::noThrow);
    }
    co_return filled();
  }

  Peer client, cloud;
  std::optional<DownlinkResult> downlinkResult;
  std::optional<Status> uplinkResult;
  asio::steady_timer wake;
};

// Holds the configuration by reference, so that must outlive run(). The relay tasks may go on
// after this object is gone and therefore never capture it.
class SessionRun {
 public:
  SessionRun(std::shared_ptr<Session> s, const StreamConfig& config)
      : s_(std::move(s)), config_(config), limits_(config.limits) {}

  awaitable<void> run() {
    // Awaited on its own line: g++ 12 miscompiles co_await inside a condition.
    bool opened = co_await open();
    if (opened) {
      startRelays();
      co_await end();
    }
    // Reached whether or not the session opened, so a failed start also closes the client.
    close();
  }

 private:
  awaitable<void> report(const Error& err, std::string code) {
    (void)co_await writeBridgeMsg(s_->client, errorMsg(err.text(), std::move(code)));
  }

  // Start message, upstream connection and set-up; false when the session
  // ended there (the client has been told).
  awaitable<bool> open() {
    auto start = co_await waitClientStart(s_->client, limits_);
    if (!start.ok()) {
      co_await report(start.error(), std::string(kCodeClientProtocol));
      co_return false;
    }
    auto dash = co_await dialDashScopeWS(config_.apiKey, limits_, config_.dial);
    if (!dash.ok()) {
      Error err = dash.error().wrap("connect dashscope");
      co_await report(err, classifyBridgeErr(err, Step::connect));
      co_return false;
    }
    s_->cloud.attach(std::move(*dash));
    // The failure brings its own step along, because set-up can fail on the cloud's side or while
    // writing to it, and these fall back to different codes.
    if (auto failure = co_await setupSession(s_->client, s_->cloud, limits_)) {
      co_await report(failure->error, classifyBridgeErr(*failure));
      co_return false;
    }
    co_await warmNextSession(config_.dial);
    co_return true;
  }

  // The downlink first, then the uplink, on the session's executor.
  void startRelays() {
    auto ex = s_->wake.get_executor();
    // Copied into each task, along with a shared pointer to the session, as the tasks can outlive
    // this object.
    auto limits = limits_;
    asio::co_spawn(ex, [s = s_, limits]() -> awaitable<void> {
      auto result = co_await relayDashscopeEvents(s->client, s->cloud, limits);
      s->deposit(s->downlinkResult, std::move(result));
    }, asio::detached);
    asio::co_spawn(ex, [s = s_, limits]() -> awaitable<void> {
      auto result = co_await relayClientAudio(s->client, s->cloud, limits);
      s->deposit(s->uplinkResult, std::move(result));
    }, asio::detached);
  }

  awaitable<void> end() {
    auto either = [s = s_.get()] { return s->downlinkResult || s->uplinkResult; };
    // There is no deadline here; a silent cloud ends the downlink through that task's own read
    // limit.
    co_await s_->waitFor(either, Clock::time_point::max());
    // The downlink is looked at first, so the cloud's result wins when both slots are filled. An
    // uplink that ended without an error leads to drain(), which gives the cloud time to send its
    // last results.
    if (s_->downlinkResult) {
      co_await downlinkEnded(*s_->downlinkResult, "");
    } else if (const Status& uplink = *s_->uplinkResult) {
      co_await clientLost(*uplink);
    } else {
      co_await drain();
    }
  }

  awaitable<void> downlinkEnded(const DownlinkResult& result, std::string_view when) {
    // Past this line an error is always set, since both other endings are built with one; the log
    // line relies on that.
    if (result.end == DownlinkEnd::finished) co_return;
    platform::logf(kLogCloudLoopEnded, std::string(when).c_str(),
                   result.error->text().c_str());
    // For "reported" the client already has the message, so only "failed" is sent on.
    if (result.end == DownlinkEnd::failed) {
      co_await report(*result.error, classifyBridgeErr(*result.error, Step::relay));
    }
  }

  // Nothing is sent to the client, whose side has just failed. The cloud gets a normal close
  // frame, and its outcome is ignored because both connections are closed next.
  awaitable<void> clientLost(const Error& err) {
    platform::logf(kLogClientLoopEnded, err.text().c_str());
    (void)co_await s_->cloud.conn().writeClose(1000, "client disconnected",
                                               Clock::now() + limits_.closeFrame);
  }

  awaitable<void> drain() {
    auto downlinkDone = [s = s_.get()] { return s->downlinkResult.has_value(); };
    bool finished = co_await s_->waitFor(downlinkDone, Clock::now() + limits_.drain);
    if (finished) {
      co_await downlinkEnded(*s_->downlinkResult, " after stop");
    } else {
      // The timeout kind decides the code here, so the client gets the upstream timeout code and
      // not the relay step's internal one.
      Error late(ErrorKind::timeout, std::string(kFinishTimedOut));
      co_await report(late, classifyBridgeErr(late, Step::relay));
    }
  }

  // Upstream first, then the client; relay tasks still running then fail
  // their reads and end by themselves.
  void close() {
    if (s_->cloud.attached()) s_->cloud.conn().close();
    s_->client.conn().close();
  }

  std::shared_ptr<Session> s_;
  const StreamConfig& config_;
  const StreamLimits& limits_;
};

}  // namespace

http::Handler streamHandlerWith(StreamConfig config) {
  // One read-only copy of the configuration serves all requests; the handler's capture keeps it
  // alive.
  auto shared = std::make_shared<const StreamConfig>(std::move(config));
  return [shared](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto client = co_await upgrade(w, r);
    if (!client.ok()) {
      platform::logf(kLogUpgradeError, client.error().text().c_str());
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(*client, executor, shared->limits);
    // A named object: g++ 12 mishandles temporaries that live across co_await.
    SessionRun run(session, *shared);
    co_await run.run();
  };
}

}  // namespace zemlo::stream
