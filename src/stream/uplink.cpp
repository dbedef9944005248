#include "stream/uplink.h"

#include <chrono>

#include "contract.h"
#include "platform/async/aliases.h"
#include "platform/text/base64.h"
#include "platform/sys/logger.h"
#include "platform/net/net_error.h"
#include "platform/text/text.h"
#include "stream/speech_gate.h"

namespace zemlo::stream {
using boost::asio::awaitable;
using platform::Clock;
using namespace contract;

namespace {

constexpr std::int64_t kPreSpeechLogEvery = 50;

constexpr std::string_view kAppendHead = "{\"audio\":\"";
constexpr std::string_view kAppendMiddle = "\",\"event_id\":\"";
constexpr std::string_view kAppendTail = "\",\"type\":\"input_audio_buffer.append\"}\n";
// "audio_", the sequence number, "_" and the milliseconds, at their longest.
constexpr std::size_t kEventIdMaxChars = 6 + 20 + 1 + 20;

// The one builder of the append event; writeAudio appends the audioChars
// characters of base64. Built directly: base64 and the identifier need no
// JSON escaping, and this runs for every chunk. Keys in byte order, as the
// wire form wants.
template <class WriteAudio>
std::string buildAppendEvent(std::int64_t seq, std::size_t audioChars, std::int64_t unixMillis,
                             const WriteAudio& writeAudio) {
  std::string wire;
  wire.reserve(kAppendHead.size() + audioChars + kAppendMiddle.size() + kEventIdMaxChars +
               kAppendTail.size());
  wire += kAppendHead;
  writeAudio(wire);
  wire += kAppendMiddle;
  wire += newEventIDAt("audio_" + std::to_string(seq), unixMillis);
  wire += kAppendTail;
  return wire;
}

const std::string kCommitWire = "{\"type\":\"input_audio_buffer.commit\"}\n";
const std::string kFinishWire = "{\"type\":\"session.finish\"}\n";

awaitable<Status> stopSession(Peer& cloud) {
  if (auto err = co_await cloud.send(kCommitWire)) co_return err->wrap("commit audio");
  if (auto err = co_await cloud.send(kFinishWire)) {
    co_return err->wrap("finish session");
  }
  co_return std::nullopt;
}

}  // namespace

std::string appendEventWire(std::int64_t seq, std::string_view chunk, std::int64_t unixMillis) {
  return buildAppendEvent(seq, (chunk.size() + 2) / 3 * 4, unixMillis, [chunk](std::string& wire) {
    platform::Base64Encoder encoder;
    encoder.update(chunk, wire);
    encoder.finish(wire);
  });
}

std::string appendEventWireBase64(std::int64_t seq, std::string_view base64,
                                  std::int64_t unixMillis) {
  return buildAppendEvent(seq, base64.size(), unixMillis,
                          [base64](std::string& wire) { wire += base64; });
}

bool AudioUplink::admit(std::string_view chunk) {
  if (speechStarted_) return true;
  double rms = pcmRMS(chunk);
  if (seq_ % kPreSpeechLogEvery == 0) platform::logf("[stream] pre-speech RMS=%.0f", rms);
  if (rms < kSpeechThreshold) {
    ++seq_;
    return false;
  }
  platform::logf("[stream] speech detected (RMS=%.0f), start forwarding audio", rms);
  seq_ = 0;
  return true;
}

std::optional<std::string> AudioUplink::appendEventFor(const ClientMessage& msg,
                                                       std::int64_t unixMillis) {
  if (msg.type != kTypeAudio || platform::trimSpace(msg.data).empty()) return std::nullopt;
  // Canonical text is what encoding its bytes would give back, so it goes up
  // as received; the bytes themselves are needed only while the gate listens.
  // Anything else the decoder takes is decoded and written anew.
  const bool asReceived = platform::isCanonicalBase64(msg.data);
  std::optional<std::string> pcm;
  if (!asReceived || !speechStarted_) {
    auto decoded = platform::base64Decode(msg.data);
    if (!decoded.ok() || !admit(*decoded)) return std::nullopt;
    pcm = std::move(*decoded);
  }
  auto wire = asReceived ? appendEventWireBase64(seq_, msg.data, unixMillis)
                         : appendEventWire(seq_, *pcm, unixMillis);
  ++seq_;
  speechStarted_ = true;
  return wire;
}

awaitable<Status> relayClientAudio(Peer& client, Peer& cloud, const StreamLimits& limits) {
  AudioUplink uplink;
  for (;;) {
    client.conn().setReadDeadline(Clock::now() + limits.clientRead);
    auto raw = co_await client.conn().read();
    if (!raw.ok()) {
      if (platform::isNormalClose(raw.error())) co_return std::nullopt;
      co_return raw.error().wrap("read client message");
    }
    auto msg = decodeClientMsg(*raw);
    if (!msg.ok()) continue;
    if (msg->type == kTypeStop) co_return co_await stopSession(cloud);
    auto wire = uplink.appendEventFor(*msg, unixMillisNow());
    if (!wire) continue;
    if (auto err = co_await cloud.send(std::move(*wire))) {
      co_return err->wrap("append audio");
    }
  }
}

}  // namespace zemlo::stream
