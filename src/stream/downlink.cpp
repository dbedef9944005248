/*
 * Reads the cloud's events one by one and turns those that matter into messages for the client.
 * The loop at the bottom sets a deadline, reads, picks four string members out of the raw JSON and
 * hands them to Downlink::handle. An empty answer from there means read on, while a DownlinkResult
 * ends the loop and becomes the relay's result. Transcript text passes the leak and filler filters
 * before it is written, and a write that fails ends the loop just as a failed read does.
 */
#include "stream/downlink.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "contract.h"
#include "platform/async/aliases.h"
#include "platform/json/reader.h"
#include "platform/net/net_error.h"
#include "platform/sys/logger.h"
#include "platform/text/gotext.h"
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

// Cuts by code points, so a multi-byte character is not split in the log. The dots are added even
// when nothing was cut.
std::string logged(std::string_view raw) {
  return std::string(prefixCodePoints(raw, kLoggedChars)) + "...";
}

// What one event means for the loop: go on, or end with this result.
using Next = std::optional<DownlinkResult>;
const Next kGoOn = std::nullopt;

DownlinkResult failed(Error error) {
  return DownlinkResult{DownlinkEnd::failed, std::move(error)};
}

// The members of a cloud event that the downlink reads, picked without
// building the whole object (an event comes for nearly every chunk); an
// error event is parsed whole when it comes.
struct EventText {
  std::string type, text, stash, transcript;
};

// The indexes into the picked list follow the order of the names asked for, so the two must change
// together.
std::optional<EventText> readEventText(std::string_view raw) {
  auto picked = platform::pickStringMembers(raw, {"type", "text", "stash", "transcript"});
  if (!picked) return std::nullopt;
  auto& m = *picked;
  return EventText{std::move(m[0]), std::move(m[1]), std::move(m[2]), std::move(m[3])};
}

// Lives for one relay run and keeps a reference to the client, which must outlive it. Its only
// state between events is whether a partial has been shown yet.
class Downlink {
 public:
  explicit Downlink(Peer& client) : client_(client) {}

  awaitable<Next> handle(const EventText& event, const std::string& raw) {
    const std::string& type = event.type;
    // Partials are left out of the log because they come so often; onPartial logs one only when it
    // drops it as a leak.
    if (type != kPartialType) {
      platform::logf(kLogCloudEvent, logged(raw).c_str());
    }
    if (type == "error") {
      auto whole = parseJSONMap(raw);  // it parsed as picked, so it parses
      if (whole.ok()) co_return co_await onError(*whole);
      co_return kGoOn;
    }
    if (type == "session.finished") co_return co_await onFinished();
    if (type == kPartialType) co_return co_await onPartial(event, raw);
    if (type == kFinalType) co_return co_await onFinal(event, raw);
    co_return kGoOn;
  }

 private:
  awaitable<Status> write(const BridgeMessage& msg) {
    co_return co_await writeBridgeMsg(client_, msg);
  }

  // The client is told first, and the result then depends on that write: "reported" when it went
  // through, "failed" when it did not. The session sends its own error message only for "failed",
  // so the client does not hear of the same error twice.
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
    // A default result means finished, with no error to log.
    co_return DownlinkResult{};
  }

  awaitable<Next> onPartial(const EventText& event, const std::string& raw) {
    std::string confirmed(platform::trimSpace(event.text));
    std::string stash(platform::trimSpace(event.stash));
    std::string display = confirmed + stash;
    if (isCorpusLeak(display, confirmed)) {
      platform::logf("[stream] CORPUS LEAK in partial! confirmed=%s stash=%s raw=%s",
                     platform::quote(confirmed).c_str(), platform::quote(stash).c_str(),
                     logged(raw).c_str());
      co_return kGoOn;
    }
    // Filler is held back only until the first partial has gone out. After that a filler-only
    // partial is passed on, since speech has already been shown; an empty one is still dropped.
    if (display.empty() || (!hasRealSpeech_ && isFillerOnly(display))) co_return kGoOn;
    if (auto err = co_await write(partialMsg(display))) {
      co_return failed(err->wrap("write partial"));
    }
    // Set only after the write succeeded, and not cleared again during the session.
    hasRealSpeech_ = true;
    co_return kGoOn;
  }

  awaitable<Next> onFinal(const EventText& event, const std::string& raw) {
    std::string transcript(platform::trimSpace(event.transcript));
    if (isCorpusLeak(transcript, "")) {
      platform::logf("[stream] CORPUS LEAK in completed! transcript=%s raw=%s",
                     platform::quote(transcript).c_str(), logged(raw).c_str());
      co_return kGoOn;
    }
    // Stricter than for partials: a filler-only final is dropped even when real speech came before
    // it.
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

// Steps by decoded length and returns a view into s, so the result lives no longer than the text
// behind it. With "aé中" and n = 2, i goes from 0 to 1 to 3, and the first three bytes come back.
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
    // Renewed before each read, so it limits the silence between two events and not the length of
    // the session.
    cloud.conn().setReadDeadline(Clock::now() + limits.eventRead);
    auto raw = co_await cloud.conn().read();
    if (!raw.ok()) {
      // An orderly close counts as finished even when no "session.finished" event came before it.
      if (platform::isNormalClose(raw.error())) co_return DownlinkResult{};
      co_return failed(raw.error().wrap("read dashscope event"));
    }
    auto event = readEventText(*raw);
    if (!event) continue;
    if (auto end = co_await downlink.handle(*event, *raw)) co_return *end;
  }
}

}  // namespace zemlo::stream
