#include "stream/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <memory>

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

namespace {

// A relay task's result, deposited once; depositing never waits.
struct ResultSlot {
  std::optional<Status> result;
};

// What the session and its two relay tasks share; the tasks keep it alive
// after the handler has returned.
struct Session {
  Session(WebSocketPtr clientConn, const asio::any_io_executor& ex)
      : clientConn(std::move(clientConn)), clientWriteLock(ex), cloudWriteLock(ex), wake(ex) {}

  void deposit(ResultSlot& slot, Status result) {
    slot.result = std::move(result);
    wake.cancel();
  }

  // Waits until a slot is filled or the time comes; true when filled.
  awaitable<bool> waitFor(const std::function<bool()>& filled, Clock::time_point until) {
    while (!filled() && Clock::now() < until) {
      wake.expires_at(until);
      co_await wake.async_wait(platform::noThrow);
    }
    co_return filled();
  }

  WebSocketPtr clientConn, dashConn;
  platform::AsyncMutex clientWriteLock, cloudWriteLock;
  ResultSlot downlinkResult, uplinkResult;
  asio::steady_timer wake;
};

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
    close();
  }

 private:
  awaitable<void> report(Error err, std::string code) {
    (void)co_await writeBridgeMsg(*s_->clientConn, &s_->clientWriteLock,
                                  errorMsg(err.text(), std::move(code)), limits_);
  }

  // Start message, upstream connection and set-up; false when the session
  // ended there (the client has been told).
  awaitable<bool> open() {
    auto start = co_await waitClientStart(*s_->clientConn, limits_);
    if (!start.ok()) {
      co_await report(start.error(), std::string(kCodeClientProtocol));
      co_return false;
    }
    auto dash = co_await dialDashScopeWS(config_.apiKey, limits_, config_.dial);
    if (!dash.ok()) {
      Error err = dash.error().wrap("connect dashscope");
      co_await report(err, classifyBridgeErr(err));
      co_return false;
    }
    s_->dashConn = std::move(*dash);
    if (auto err = co_await setupSession(*s_->clientConn, s_->clientWriteLock, *s_->dashConn,
                                         s_->cloudWriteLock, limits_)) {
      co_await report(*err, classifyBridgeErr(err));
      co_return false;
    }
    co_await warmNextSession(config_.dial);
    co_return true;
  }

  // The downlink first, then the uplink, on this session's strand.
  void startRelays() {
    auto ex = s_->wake.get_executor();
    auto limits = limits_;
    asio::co_spawn(ex, [s = s_, limits]() -> awaitable<void> {
      auto result = co_await relayDashscopeEvents(*s->clientConn, s->clientWriteLock, *s->dashConn, limits);
      s->deposit(s->downlinkResult, std::move(result));
    }, asio::detached);
    asio::co_spawn(ex, [s = s_, limits]() -> awaitable<void> {
      auto result = co_await relayClientAudio(*s->clientConn, *s->dashConn, s->cloudWriteLock, limits);
      s->deposit(s->uplinkResult, std::move(result));
    }, asio::detached);
  }

  awaitable<void> end() {
    auto either = [s = s_.get()] { return s->downlinkResult.result || s->uplinkResult.result; };
    co_await s_->waitFor(either, Clock::time_point::max());
    if (s_->downlinkResult.result) {
      co_await downlinkEnded(*s_->downlinkResult.result, "");
    } else if (const Status& uplink = *s_->uplinkResult.result) {
      co_await clientLost(*uplink);
    } else {
      co_await drain();
    }
  }

  awaitable<void> downlinkEnded(const Status& err, std::string_view when) {
    if (!err) co_return;
    platform::logf("[stream] dashscope loop ended%s: %s", std::string(when).c_str(),
                   err->text().c_str());
    if (!isDashEventErrorAlreadyWritten(err)) co_await report(*err, classifyBridgeErr(err));
  }

  awaitable<void> clientLost(const Error& err) {
    platform::logf("[stream] client loop ended: %s", err.text().c_str());
    (void)co_await s_->dashConn->writeClose(1000, "client disconnected",
                                            Clock::now() + limits_.closeFrame);
  }

  awaitable<void> drain() {
    auto downlinkDone = [s = s_.get()] { return s->downlinkResult.result.has_value(); };
    bool finished = co_await s_->waitFor(downlinkDone, Clock::now() + limits_.drain);
    if (finished) {
      co_await downlinkEnded(*s_->downlinkResult.result, " after stop");
    } else {
      co_await report(Error("timeout waiting for session.finished"), std::string(kCodeUpstreamTimeout));
    }
  }

  // Upstream first, then the client; relay tasks still running then fail
  // their reads and end by themselves.
  void close() {
    if (s_->dashConn) s_->dashConn->close();
    s_->clientConn->close();
  }

  std::shared_ptr<Session> s_;
  const StreamConfig& config_;
  const StreamLimits& limits_;
};

}  // namespace

http::Handler streamHandler(std::string apiKey) {
  return streamHandlerWith(StreamConfig{std::move(apiKey), StreamLimits{}, {}});
}

http::Handler streamHandlerWith(StreamConfig config) {
  auto shared = std::make_shared<const StreamConfig>(std::move(config));
  return [shared](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto client = co_await upgrade(w, r);
    if (!client.ok()) {
      platform::logf("[stream] upgrade error: %s", client.error().text().c_str());
      co_return;
    }
    auto session = std::make_shared<Session>(*client, co_await asio::this_coro::executor);
    // A named object: g++ 12 mishandles temporaries that live across co_await.
    SessionRun run(session, *shared);
    co_await run.run();
  };
}

}  // namespace zemlo::stream
