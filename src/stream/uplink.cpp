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

const std::string kCommitWire = "{\"type\":\"input_audio_buffer.commit\"}\n";
const std::string kFinishWire = "{\"type\":\"session.finish\"}\n";

// The decoded audio of an "audio" message, none for anything to skip.
std::optional<std::string> audioChunk(const ClientMessage& msg) {
  if (msg.type != kTypeAudio || platform::trimSpace(msg.data).empty()) return std::nullopt;
  auto bytes = platform::base64Decode(msg.data);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// Per-session gate state: silent chunks are counted and dropped until the
// first loud one; from then on everything is forwarded and counted.
struct SpeechGate {
  std::int64_t seq = 0;
  bool speechStarted = false;

  // True when the chunk is to be forwarded.
  bool admit(std::string_view chunk) {
    if (speechStarted) return true;
    double rms = pcmRMS(chunk);
    if (seq % kPreSpeechLogEvery == 0) platform::logf("[stream] pre-speech RMS=%.0f", rms);
    if (rms < kSpeechThreshold) {
      ++seq;
      return false;
    }
    platform::logf("[stream] speech detected (RMS=%.0f), start forwarding audio", rms);
    seq = 0;
    return true;
  }
};

awaitable<Status> stopSession(Peer& cloud) {
  if (auto err = co_await cloud.send(kCommitWire)) co_return err->wrap("commit audio");
  if (auto err = co_await cloud.send(kFinishWire)) {
    co_return err->wrap("finish session");
  }
  co_return std::nullopt;
}

}  // namespace

std::string appendEventWire(std::int64_t seq, std::string_view chunk, std::int64_t unixMillis) {
  // Built directly: base64 and the identifier need no JSON escaping, and
  // this runs for every chunk. Keys in byte order, as the wire form wants.
  std::string wire;
  wire.reserve(chunk.size() / 3 * 4 + 96);
  wire += "{\"audio\":\"";
  platform::Base64Encoder encoder;
  encoder.update(chunk, wire);
  encoder.finish(wire);
  wire += "\",\"event_id\":\"";
  wire += newEventIDAt("audio_" + std::to_string(seq), unixMillis);
  wire += "\",\"type\":\"input_audio_buffer.append\"}\n";
  return wire;
}

awaitable<Status> relayClientAudio(Peer& client, Peer& cloud, const StreamLimits& limits) {
  SpeechGate gate;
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
    auto chunk = audioChunk(*msg);
    if (!chunk || !gate.admit(*chunk)) continue;
    auto wire = appendEventWire(gate.seq, *chunk, unixMillisNow());
    if (auto err = co_await cloud.send(std::move(wire))) {
      co_return err->wrap("append audio");
    }
    ++gate.seq;
    gate.speechStarted = true;
  }
}

}  // namespace zemlo::stream
