// CPU cost of the per-chunk work of a live stream without any socket: what a
// 100 ms audio message costs on the way up and a partial on the way down.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "stream/messages.h"
#include "stream/speech_gate.h"
#include "stream/uplink.h"

namespace {
using namespace zemlo;

constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz 16-bit mono

std::string loudPcm() {
  std::string pcm(kChunkBytes, '\0');
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto sample = static_cast<std::int16_t>(3000 * std::sin(static_cast<double>(i) / 20));
    pcm[i] = static_cast<char>(sample & 0xff);
    pcm[i + 1] = static_cast<char>((sample >> 8) & 0xff);
  }
  return pcm;
}

std::string audioMessage() {
  return "{\"type\":\"audio\",\"data\":\"" + platform::base64Encode(loudPcm()) + "\"}";
}

void BM_DecodeClientAudio(benchmark::State& state) {
  const std::string message = audioMessage();
  for (auto _ : state) benchmark::DoNotOptimize(stream::decodeClientMsg(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeClientAudio);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = platform::base64Encode(loudPcm());
  for (auto _ : state) benchmark::DoNotOptimize(platform::base64Decode(text));
}
BENCHMARK(BM_Base64Decode);

void BM_PcmRms(benchmark::State& state) {
  const std::string pcm = loudPcm();
  for (auto _ : state) benchmark::DoNotOptimize(stream::pcmRMS(pcm));
}
BENCHMARK(BM_PcmRms);

void BM_AppendEventWire(benchmark::State& state) {
  const std::string pcm = loudPcm();
  for (auto _ : state) benchmark::DoNotOptimize(stream::appendEventWire(42, pcm, 1765900000000));
}
BENCHMARK(BM_AppendEventWire);

// The whole uplink step for one message, as the relay does it.
void BM_UplinkChunk(benchmark::State& state) {
  const std::string message = audioMessage();
  for (auto _ : state) {
    auto msg = stream::decodeClientMsg(message);
    auto bytes = platform::base64Decode(msg->data);
    benchmark::DoNotOptimize(stream::pcmRMS(*bytes));
    benchmark::DoNotOptimize(stream::appendEventWire(42, *bytes, 1765900000000));
  }
}
BENCHMARK(BM_UplinkChunk);

// One parsed audio message once speech has started, the two ways: decoded
// and its bytes encoded anew into the event (as every chunk went before), or
// the client's canonical text checked and copied into it.
void BM_UplinkChunkDecodeEncode(benchmark::State& state) {
  const stream::ClientMessage msg = *stream::decodeClientMsg(audioMessage());
  std::int64_t seq = 0;
  for (auto _ : state) {
    if (platform::trimSpace(msg.data).empty()) continue;
    auto bytes = platform::base64Decode(msg.data);
    if (!bytes.ok()) continue;
    benchmark::DoNotOptimize(stream::appendEventWire(seq++, *bytes, 1765900000000));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.data.size()));
}
BENCHMARK(BM_UplinkChunkDecodeEncode);

void BM_UplinkChunkAsReceived(benchmark::State& state) {
  const stream::ClientMessage msg = *stream::decodeClientMsg(audioMessage());
  stream::AudioUplink uplink;
  if (!uplink.appendEventFor(msg, 1765900000000)) state.SkipWithError("the gate stayed shut");
  for (auto _ : state) benchmark::DoNotOptimize(uplink.appendEventFor(msg, 1765900000000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.data.size()));
}
BENCHMARK(BM_UplinkChunkAsReceived);

void BM_IsCanonicalBase64(benchmark::State& state) {
  const std::string text = platform::base64Encode(loudPcm());
  for (auto _ : state) benchmark::DoNotOptimize(platform::isCanonicalBase64(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IsCanonicalBase64);

// The downlink step for one partial: parse the event, write the bridge line.
void BM_DownlinkPartial(benchmark::State& state) {
  const std::string event =
      "{\"event_id\":\"event_123\",\"type\":\"conversation.item.input_audio_transcription.text\","
      "\"item_id\":\"item_1\",\"content_index\":0,\"text\":\"今天天气很好，\",\"stash\":\"我们去公园\"}";
  for (auto _ : state) {
    auto parsed = stream::parseJSONMap(event);
    auto text = stream::getString(*parsed, "text") + stream::getString(*parsed, "stash");
    benchmark::DoNotOptimize(stream::encodeBridgeMsg(stream::partialMsg(text)));
  }
}
BENCHMARK(BM_DownlinkPartial);

}  // namespace

BENCHMARK_MAIN();
