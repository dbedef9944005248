// The events the session sends upstream, byte for byte.
#include <gtest/gtest.h>

#include "platform/text/base64.h"
#include "platform/json/wire_json.h"
#include "stream/setup.h"
#include "stream/uplink.h"

namespace zemlo::stream {
namespace {

constexpr std::int64_t kMillis = 1735689600123;  // 2025-01-01 00:00:00.123 UTC

TEST(SessionUpdateEvent, IsTheFixedConfiguration) {
  EXPECT_EQ(platform::toWireLine(sessionUpdateEvent("", kMillis)),
            R"({"event_id":"evt_1735689600123","session":{"input_audio_format":"pcm",)"
            R"("input_audio_transcription":{"language":"zh"},"modalities":["text"],)"
            R"("sample_rate":16000,"turn_detection":null},"type":"session.update"})"
            "\n");
}

TEST(SessionUpdateEvent, CarriesANonBlankCorpusAsStored) {
  struct Case {
    std::string corpus;
    bool carried;
  };
  for (const Case& c : {Case{"", false}, Case{" \n\u3000", false}, Case{"A, B\n", true},
                        Case{" Docker（道克）", true}}) {
    auto event = sessionUpdateEvent(c.corpus, kMillis);
    const auto& transcription = event["session"]["input_audio_transcription"];
    EXPECT_EQ(transcription.contains("corpus"), c.carried) << c.corpus;
    if (c.carried) {
      EXPECT_EQ(transcription["corpus"], nlohmann::json({{"text", c.corpus}}));
    }
  }
  auto wire = platform::toWireLine(sessionUpdateEvent("<b>&", kMillis));
  EXPECT_NE(wire.find(R"("input_audio_transcription":{"corpus":{"text":"\u003cb\u003e\u0026"},"language":"zh"})"),
            std::string::npos)
      << wire;
}

TEST(AppendEvent, MatchesTheWireFormOfTheSameObject) {
  for (std::string chunk : {std::string(), std::string("\x01"), std::string("\x00\xff\x10", 3),
                            std::string(3200, '\x7f')}) {
    nlohmann::json same = {{"type", "input_audio_buffer.append"},
                           {"event_id", "audio_7_1735689600123"},
                           {"audio", platform::base64Encode(chunk)}};
    EXPECT_EQ(appendEventWire(7, chunk, kMillis), platform::toWireLine(same)) << chunk.size();
  }
}

}  // namespace
}  // namespace zemlo::stream
