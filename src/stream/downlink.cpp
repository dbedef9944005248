#include "stream/downlink.h"

#include <chrono>

#include "contract.h"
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
using namespace contract;

namespace {

constexpr std::string_view kPartialType = "conversation.item.input_audio_transcription.text";
constexpr std::string_view kFinalType = "conversation.item.input_audio_transcription.completed";
constexpr std::size_t kLoggedChars = 100;

std::string logged(std::string_view raw) {
  return std::string(prefixCodePoints(raw, kLoggedChars)) + "...";
}

// What one event means for the loop: go on, or end with this result.
using Next = std::optional<DownlinkResult>;
const Next kGoOn = std::nullopt;

DownlinkResult failed(Error error) { return DownlinkResult{DownlinkEnd::failed, std::move(error)}; }

class Downlink {
 public:
  explicit Downlink(Peer& client) : client_(client) {}

  awaitable<Next> handle(const nlohmann::json& event, const std::string& raw) {
    std::string type = getString(event, "type");
    if (type != kPartialType) {
      platform::logf(kLogCloudEvent, logged(raw).c_str());
    }
    if (type == "error") co_return co_await onError(event);
    if (type == "session.finished") co_return co_await onFinished();
    if (type == kPartialType) co_return co_await onPartial(event, raw);
    if (type == kFinalType) co_return co_await onFinal(event, raw);
    co_return kGoOn;
  }

 private:
  awaitable<Status> write(const BridgeMessage& msg) {
    co_return co_await writeBridgeMsg(client_, msg);
  }

  awaitable<Next> onError(const nlohmann::json& event) {
    std::string message = extractDashError(event);
    std::string code = classifyDashEventError(message);
    if (auto err = co_await write(errorMsg(message, code))) {
      co_return failed(err->wrap("write error message"));
    }
    Error reported(ErrorKind::cloudReported, message);
    co_return DownlinkResult{DownlinkEnd::reported, reported.wrap("dashscope event error")};
  }

  awaitable<Next> onFinished() {
    if (auto err = co_await write(typeOnlyMsg(std::string(kTypeFinished)))) {
      co_return failed(err->wrap("write finished"));
    }
    co_return DownlinkResult{};
  }

  awaitable<Next> onPartial(const nlohmann::json& event, const std::string& raw) {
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
      co_return failed(err->wrap("write partial"));
    }
    hasRealSpeech_ = true;
    co_return kGoOn;
  }

  awaitable<Next> onFinal(const nlohmann::json& event, const std::string& raw) {
    std::string transcript(platform::trimSpace(getString(event, "transcript")));
    if (isCorpusLeak(transcript, "")) {
      platform::logf("[stream] CORPUS LEAK in completed! transcript=%s raw=%s",
                     platform::quote(transcript).c_str(), logged(raw).c_str());
      co_return kGoOn;
    }
    if (transcript.empty() || isFillerOnly(transcript)) co_return kGoOn;
    if (auto err = co_await write(finalMsg(transcript))) {
      co_return failed(err->wrap("write final"));
    }
    co_return kGoOn;
  }

  Peer& client_;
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

awaitable<DownlinkResult> relayDashscopeEvents(Peer& client, Peer& cloud,
                                               const StreamLimits& limits) {
  Downlink downlink(client);
  for (;;) {
    cloud.conn().setReadDeadline(Clock::now() + limits.eventRead);
    auto raw = co_await cloud.conn().read();
    if (!raw.ok()) {
      if (platform::isNormalClose(raw.error())) co_return DownlinkResult{};
      co_return failed(raw.error().wrap("read dashscope event"));
    }
    auto event = parseJSONMap(*raw);
    if (!event.ok()) continue;
    if (auto end = co_await downlink.handle(*event, *raw)) co_return *end;
  }
}

}  // namespace zemlo::stream
