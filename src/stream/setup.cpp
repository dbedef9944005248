#include "stream/setup.h"

#include <algorithm>
#include <chrono>

#include "hotword/corpus.h"
#include "platform/async/aliases.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"
#include "stream/errors.h"
#include "upstream.h"

namespace zemlo::stream {
using boost::asio::awaitable;
using platform::Clock;

namespace {

// Handles one set-up event; true once "started" was written.
awaitable<Result<bool>> handleSetupEvent(const std::string& raw, WebSocketConn& clientConn,
                                         AsyncMutex& clientWriteLock, WebSocketConn& dashConn,
                                         AsyncMutex& cloudWriteLock, const StreamLimits& limits) {
  auto event = parseJSONMap(raw);
  if (!event.ok()) co_return event.error().wrap("parse handshake event");
  std::string type = getString(*event, "type");
  if (type == "error") {
    co_return Error("dashscope handshake error: " + extractDashError(*event));
  }
  if (type == "session.created") {
    auto update = sessionUpdateEvent(hotwordCorpus(), unixMillisNow());
    if (auto err = co_await writeDashMsg(dashConn, &cloudWriteLock, update, limits)) {
      co_return err->wrap("send session.update");
    }
  } else if (type == "session.updated") {
    if (auto err =
            co_await writeBridgeMsg(clientConn, &clientWriteLock, typeOnlyMsg("started"), limits)) {
      co_return err->wrap("notify started");
    }
    co_return true;
  }
  co_return false;
}

}  // namespace

nlohmann::json sessionUpdateEvent(const std::string& corpus, std::int64_t unixMillis) {
  nlohmann::json transcription = {{"language", "zh"}};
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

awaitable<Result<ClientMessage>> waitClientStart(WebSocketConn& clientConn,
                                             const StreamLimits& limits) {
  clientConn.setReadDeadline(Clock::now() + limits.startMessage);
  auto raw = co_await clientConn.read();
  if (!raw.ok()) co_return raw.error().wrap("read start message");
  auto msg = decodeClientMsg(*raw);
  if (!msg.ok()) co_return msg.error().wrap("invalid start message");
  if (msg->type != "start") co_return Error("expected start message");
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
  if (int status = platform::httpStatusOf(conn.error())) {
    co_return conn.error().wrap("dial failed (" + std::to_string(status) + ")");
  }
  co_return conn.error();
}

awaitable<void> warmNextSession(platform::DialOptions dial) {
  co_await platform::prepareSpare(upstream::realtimeUrl(), std::move(dial));
}

awaitable<Status> setupSession(WebSocketConn& clientConn, AsyncMutex& clientWriteLock,
                               WebSocketConn& dashConn, AsyncMutex& cloudWriteLock,
                               const StreamLimits& limits) {
  const auto deadline = Clock::now() + limits.setup;
  for (;;) {
    if (Clock::now() >= deadline) co_return Error("timeout waiting for session.updated");
    // A silent upstream ends the set-up at its limit, not at the read limit.
    dashConn.setReadDeadline(std::min(deadline, Clock::now() + limits.eventRead));
    auto raw = co_await dashConn.read();
    if (!raw.ok()) co_return raw.error().wrap("read handshake event");
    auto started =
        co_await handleSetupEvent(*raw, clientConn, clientWriteLock, dashConn, cloudWriteLock, limits);
    if (!started.ok()) co_return started.error();
    if (*started) co_return std::nullopt;
  }
}

}  // namespace zemlo::stream
