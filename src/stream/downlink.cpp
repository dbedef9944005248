#include "stream/downlink.h"

#include <chrono>

#include "platform/async/aliases.h"
#include "platform/text/gotext.h"
#include "platform/sys/logger.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"
#include "stream/errors.h"
#include "stream/transcript_filters.h"

namespace zemlo::stream {
using boost::asio::awaitable;
using platform::Clock;

namespace {

constexpr std::string_view kPartialType = "conversation.item.input_audio_transcription.text";
constexpr std::string_view kFinalType = "conversation.item.input_audio_transcription.completed";
constexpr std::size_t kLoggedChars = 100;

std::string logged(std::string_view raw) {
  return std::string(prefixCodePoints(raw, kLoggedChars)) + "...";
}

// What one event means for the loop: go on, or end with this result.
using Step = std::optional<Status>;
const Step kGoOn = std::nullopt;

class Downlink {
 public:
  Downlink(WebSocketConn& client, AsyncMutex& clientWriteLock, const StreamLimits& limits)
      : client_(client), lock_(clientWriteLock), limits_(limits) {}

  awaitable<Step> handle(const nlohmann::json& event, const std::string& raw) {
    std::string type = getString(event, "type");
    if (type != kPartialType) {
      platform::logf("[Stream] DashScope event: %s", logged(raw).c_str());
    }
    if (type == "error") co_return co_await onError(event);
    if (type == "session.finished") co_return co_await onFinished();
    if (type == kPartialType) co_return co_await onPartial(event, raw);
    if (type == kFinalType) co_return co_await onFinal(event, raw);
    co_return kGoOn;
  }

 private:
  awaitable<Status> write(BridgeMessage msg) {
    co_return co_await writeBridgeMsg(client_, &lock_, msg, limits_);
  }

  awaitable<Step> onError(const nlohmann::json& event) {
    std::string message = extractDashError(event);
    std::string code = classifyDashEventError(message);
    if (auto err = co_await write(errorMsg(message, code))) {
      co_return err->wrap("write error message");
    }
    co_return Error(std::string(kDashEventErrorPrefix) + message);
  }

  awaitable<Step> onFinished() {
    if (auto err = co_await write(typeOnlyMsg("finished"))) co_return err->wrap("write finished");
    co_return Status{};
  }

  awaitable<Step> onPartial(const nlohmann::json& event, const std::string& raw) {
    std::string confirmed(platform::trimSpace(getString(event, "text")));
    std::string stash(platform::trimSpace(getString(event, "stash")));
    std::string display = confirmed + stash;
    if (isCorpusLeak(display, confirmed)) {
      platform::logf("[stream] CORPUS LEAK in partial! confirmed=%s stash=%s raw=%s",
                     platform::quote(confirmed).c_str(), platform::quote(stash).c_str(),
                     logged(raw).c_str());
      co_return kGoOn;
    }
    if (display.empty() || (!hasRealSpeech_ && isFillerOnly(display))) co_return kGoOn;
    if (auto err = co_await write(partialMsg(display))) {
      co_return err->wrap("write partial");
    }
    hasRealSpeech_ = true;
    co_return kGoOn;
  }

  awaitable<Step> onFinal(const nlohmann::json& event, const std::string& raw) {
    std::string transcript(platform::trimSpace(getString(event, "transcript")));
    if (isCorpusLeak(transcript, "")) {
      platform::logf("[stream] CORPUS LEAK in completed! transcript=%s raw=%s",
                     platform::quote(transcript).c_str(), logged(raw).c_str());
      co_return kGoOn;
    }
    if (transcript.empty() || isFillerOnly(transcript)) co_return kGoOn;
    if (auto err = co_await write(finalMsg(transcript))) {
      co_return err->wrap("write final");
    }
    co_return kGoOn;
  }

  WebSocketConn& client_;
  AsyncMutex& lock_;
  const StreamLimits& limits_;
  bool hasRealSpeech_ = false;
};

}  // namespace

std::string_view prefixCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len = 1;
    platform::decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

awaitable<Status> relayDashscopeEvents(WebSocketConn& clientConn, AsyncMutex& clientWriteLock,
                                       WebSocketConn& dashConn, const StreamLimits& limits) {
  Downlink downlink(clientConn, clientWriteLock, limits);
  for (;;) {
    dashConn.setReadDeadline(Clock::now() + limits.eventRead);
    auto raw = co_await dashConn.read();
    if (!raw.ok()) {
      if (platform::isNormalClose(raw.error())) co_return std::nullopt;
      co_return raw.error().wrap("read dashscope event");
    }
    auto event = parseJSONMap(*raw);
    if (!event.ok()) continue;
    if (auto end = co_await downlink.handle(*event, *raw)) co_return *end;
  }
}

}  // namespace zemlo::stream
