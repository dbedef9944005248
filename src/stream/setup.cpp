/*
 * Takes a session from the client's first message to "started". waitClientStart vets that message,
 * dialDashScopeWS opens the upstream connection, and setupSession reads upstream events one by
 * one, giving each to a SetupRun that answers "session.created" with the configuration and
 * "session.updated" with "started" to the client. Both peers need a connection attached before
 * setupSession, which reads and writes through them. Set-up failures carry the step they count
 * under.
 */
#include "stream/setup.h"

#include <algorithm>
#include <chrono>

#include "contract.h"
#include "hotword/corpus.h"
#include "platform/async/aliases.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"
#include "stream/errors.h"
#include "upstream.h"

namespace zemlo::stream {
using boost::asio::awaitable;
using platform::Clock;
using namespace contract;

namespace {

using Failure = std::optional<SessionFailure>;

Failure cloudSetupFailure(Error error) {
  return SessionFailure{std::move(error), Step::cloudSetup};
}

// During set-up a failed write to either peer counts as relay; failed reads, upstream errors,
// unreadable events and the time limit count as cloudSetup.
Failure relayFailure(Error error) {
  return SessionFailure{std::move(error), Step::relay};
}

// The set-up events one at a time, until "started" was written or a failure.
class SetupRun {
 public:
  SetupRun(Peer& client, Peer& cloud) : client_(client), cloud_(cloud) {}

  bool started() const { return started_; }

  awaitable<Failure> handle(const std::string& raw) {
    auto event = parseJSONMap(raw);
    if (!event.ok()) co_return cloudSetupFailure(event.error().wrap("parse handshake event"));
    std::string type = getString(*event, "type");
    if (type == "error") {
      Error reported(ErrorKind::cloudReported, extractDashError(*event));
      co_return cloudSetupFailure(reported.wrap("dashscope handshake error"));
    }
    if (type == "session.created") {
      auto update = sessionUpdateEvent(hotwordCorpus(), unixMillisNow());
      if (auto err = co_await writeDashMsg(cloud_, update)) {
        co_return relayFailure(err->wrap("send session.update"));
      }
    } else if (type == "session.updated") {
      if (auto err = co_await writeBridgeMsg(client_, typeOnlyMsg(std::string(kTypeStarted)))) {
        co_return relayFailure(err->wrap("notify started"));
      }
      started_ = true;
    }
    // Other event types end up here too and are passed over; the caller reads on until its
    // deadline.
    co_return std::nullopt;
  }

 private:
  Peer& client_;
  Peer& cloud_;
  bool started_ = false;
};

}  // namespace

nlohmann::json sessionUpdateEvent(const std::string& corpus, std::int64_t unixMillis) {
  nlohmann::json transcription = {{"language", "zh"}};
  // A blank corpus leaves the key out instead of sending empty text. Trimming serves the test
  // only: the corpus goes up as given.
  if (!platform::trimSpace(corpus).empty()) transcription["corpus"] = {{"text", corpus}};
  return {
      {"event_id", newEventIDAt("evt", unixMillis)},
      {"type", "session.update"},
      {"session",
       {{"turn_detection", nullptr},
        {"modalities", nlohmann::json::array({"text"})},
        {"input_audio_format", "pcm"},
        {"sample_rate", 16000},
        {"input_audio_transcription", std::move(transcription)}}},
  };
}

awaitable<Result<ClientMessage>> waitClientStart(Peer& client, const StreamLimits& limits) {
  client.conn().setReadDeadline(Clock::now() + limits.startMessage);
  auto raw = co_await client.conn().read();
  if (!raw.ok()) co_return raw.error().wrap("read start message");
  auto msg = decodeClientMsg(*raw);
  if (!msg.ok()) co_return msg.error().wrap("invalid start message");
  // Any other type ends the wait with an error; there is no second read for a later start message.
  if (msg->type != kTypeStart) co_return Error(std::string(kExpectedStart));
  co_return msg;
}

awaitable<Result<platform::WebSocketPtr>> dialDashScopeWS(const std::string& apiKey,
                                                          const StreamLimits& limits,
                                                          platform::DialOptions dial) {
  dial.warmSpare = true;
  auto conn =
      co_await platform::dialWebSocket(upstream::realtimeUrl(), upstream::realtimeHeaders(apiKey),
                                       std::move(dial), limits.handshake);
  if (conn.ok()) co_return conn;
  // A nonzero status goes into the text, as in "dial failed (401)"; at zero the error is returned
  // as it came.
  if (const int status = platform::httpStatusOf(conn.error())) {
    co_return conn.error().wrap("dial failed (" + std::to_string(status) + ")");
  }
  co_return conn.error();
}

awaitable<void> warmNextSession(platform::DialOptions dial) {
  // Uses the same URL as dialDashScopeWS, since the spare is meant for that dial.
  co_await platform::prepareSpare(upstream::realtimeUrl(), std::move(dial));
}

awaitable<Failure> setupSession(Peer& client, Peer& cloud, const StreamLimits& limits) {
  // One deadline for the whole set-up, so events that change nothing cannot push it back. With a
  // 10 s limit and 4 s per read, a read begun at 8 s gets 2 s.
  const auto deadline = Clock::now() + limits.setup;
  SetupRun run(client, cloud);
  while (!run.started()) {
    // Catches events that keep arriving past the deadline; a read that runs out of time comes back
    // as a read error below.
    if (Clock::now() >= deadline) {
      co_return cloudSetupFailure(Error(ErrorKind::timeout, std::string(kSetupTimedOut)));
    }
    // A silent upstream ends the set-up at its limit, not at the read limit.
    cloud.conn().setReadDeadline(std::min(deadline, Clock::now() + limits.eventRead));
    auto raw = co_await cloud.conn().read();
    if (!raw.ok()) co_return cloudSetupFailure(raw.error().wrap("read handshake event"));
    if (auto failure = co_await run.handle(*raw)) co_return failure;
  }
  co_return std::nullopt;
}

}  // namespace zemlo::stream
