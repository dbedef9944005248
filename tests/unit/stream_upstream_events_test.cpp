// The events the session sends upstream, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json/wire_json.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "stream/setup.h"
#include "stream/uplink.h"

namespace zemlo::stream {
namespace {

constexpr std::int64_t kMillis = 1735689600123;  // 2025-01-01 00:00:00.123 UTC

// Keys stand in alphabetical order at each level, and an empty corpus leaves out the corpus key
// altogether.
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
  // Trimming decides only whether a corpus is carried, not what is carried. Spaces, newlines and
  // the ideographic space U+3000 alone count as blank, while "A, B\n" keeps its trailing newline
  // and " Docker（道克）" its leading space.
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
  // Lengths 0, 1, 3 and 3200 give base64 with no, two, no and one padding signs. The explicit
  // length 3 keeps the leading zero byte, at which a plain C string would end.
  for (std::string chunk : {std::string(), std::string("\x01"), std::string("\x00\xff\x10", 3),
                            std::string(3200, '\x7f')}) {
    nlohmann::json same = {{"type", "input_audio_buffer.append"},
                           {"event_id", "audio_7_1735689600123"},
                           {"audio", platform::base64Encode(chunk)}};
    // One writer takes raw bytes and the other finished base64; both must agree with the general
    // serialiser, so a change to its escaping or key order has to reach them too.
    EXPECT_EQ(appendEventWire(7, chunk, kMillis), platform::toWireLine(same)) << chunk.size();
    EXPECT_EQ(appendEventWireBase64(7, platform::base64Encode(chunk), kMillis),
              platform::toWireLine(same))
        << chunk.size();
  }
}

// PCM at a level well above the speech threshold, or silence.
std::string pcmChunk(std::size_t bytes, bool loud = true) {
  std::string pcm(bytes, '\0');
  // A sample needs two bytes, so an odd last byte stays zero: 3199 bytes hold 1599 loud samples
  // and one zero byte. For silence the loop never runs.
  for (std::size_t i = 0; loud && i + 1 < bytes; i += 2) {
    pcm[i] = static_cast<char>(0xe8);  // 1000, low byte first
    pcm[i + 1] = 0x03;
  }
  return pcm;
}

ClientMessage audioMsg(std::string data) {
  return ClientMessage{.type = "audio", .data = std::move(data)};
}

// The same text with the bits the padding leaves over set: still accepted.
std::string withLeftoverBits(std::string text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t last = text.find_last_not_of('=');
  // The text must end in padding. With one = the last character has two spare low bits, with two
  // it has four, so setting the lowest bit leaves the decoded bytes alone: Q is 16, 16 | 1 is 17,
  // and QQ== becomes QR==. Without padding the same step would change the audio.
  text[last] = alphabet[alphabet.find(text[last]) | 1];
  return text;
}

// The text needs at least 40 characters, or substr throws. 40 is a multiple of four, so the break
// falls between two base64 groups.
std::string withLineBreak(const std::string& text) {
  return text.substr(0, 40) + "\r\n" + text.substr(40);
}

// How the uplink wrote every usable message before canonical text went up as
// received: decoded, then encoded anew.
std::optional<std::string> decodedAndEncodedAnew(const ClientMessage& msg, std::int64_t seq) {
  // Trimming serves only the blank test; the decoder gets the data untouched, so " AAAA" with its
  // leading space is refused rather than repaired.
  if (msg.type != "audio" || platform::trimSpace(msg.data).empty()) return std::nullopt;
  auto pcm = platform::base64Decode(msg.data);
  if (!pcm.ok()) return std::nullopt;
  return appendEventWire(seq, *pcm, kMillis);
}

std::string appendLine(std::int64_t seq, const std::string& audio) {
  nlohmann::json event = {{"type", "input_audio_buffer.append"},
                          {"event_id", "audio_" + std::to_string(seq) + "_1735689600123"},
                          {"audio", audio}};
  return platform::toWireLine(event);
}

struct UplinkCase {
  std::string name;
  ClientMessage msg;
  std::optional<std::string> audioOnWire;  // none: skipped
};

// Each case once the gate is open; a forwarded one takes the next number.
void expectUplinkLines(AudioUplink& uplink, std::int64_t seq,
                       const std::vector<UplinkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = uplink.appendEventFor(c.msg, kMillis);
    EXPECT_EQ(line, decodedAndEncodedAnew(c.msg, seq));
    // A failure here leaves only this helper, not the calling test, and keeps an empty audioOnWire
    // from being read below.
    ASSERT_EQ(line.has_value(), c.audioOnWire.has_value());
    if (line) {
      EXPECT_EQ(*line, appendLine(seq++, *c.audioOnWire));
    }
  }
}

TEST(AudioUplink, AfterSpeechCanonicalTextGoesUpAsTheOldWayWroteIt) {
  // 3198 is divisible by three, while 3200 and 3199 leave remainders 2 and 1, which gives zero,
  // one and two padding signs.
  const std::string noPadding = platform::base64Encode(pcmChunk(3198));
  const std::string onePad = platform::base64Encode(pcmChunk(3200));
  const std::string twoPads = platform::base64Encode(pcmChunk(3199));
  const std::string quiet = platform::base64Encode(pcmChunk(3200, false));
  AudioUplink uplink;
  // This loud chunk opens the gate and takes number 0; the cases below share the uplink, so their
  // order fixes their numbers.
  ASSERT_EQ(uplink.appendEventFor(audioMsg(onePad), kMillis), appendLine(0, onePad));
  const std::vector<UplinkCase> cases = {
      {"canonical without padding", audioMsg(noPadding), noPadding},
      {"canonical with one =", audioMsg(onePad), onePad},
      {"canonical with two =", audioMsg(twoPads), twoPads},
      {"canonical silence", audioMsg(quiet), quiet},
      {"short", audioMsg("AAAA"), "AAAA"},
      {"line breaks", audioMsg(withLineBreak(onePad)), onePad},
      {"leftover bits", audioMsg("QR=="), "QQ=="},
      {"leftover bits, long", audioMsg(withLeftoverBits(twoPads)), twoPads},
      {"padding split by a line break", audioMsg("Zg=\n="), "Zg=="},
      {"missing padding", audioMsg("Zg"), std::nullopt},
      {"URL-safe alphabet", audioMsg("-_8="), std::nullopt},
      {"padding in the middle", audioMsg("Zg==Zg=="), std::nullopt},
      {"not base64", audioMsg("!!!!"), std::nullopt},
      {"leading space", audioMsg(" AAAA"), std::nullopt},
      {"empty", audioMsg(""), std::nullopt},
      {"blank", audioMsg(" \n "), std::nullopt},
      {"not audio", ClientMessage{.type = "noise", .data = "AAAA"}, std::nullopt},
      {"after the skipped ones", audioMsg(noPadding), noPadding},
  };
  // Nine cases go up as 1 to 9, the eight skipped ones take no number, and the last case gets 10.
  expectUplinkLines(uplink, 1, cases);
}

// The chunk that opens the gate is the first sent, numbered 0, whichever
// way it was written; quiet ones before it are held back.
TEST(AudioUplink, BeforeSpeechEveryUsableTextIsDecodedForTheGate) {
  const std::string loud = platform::base64Encode(pcmChunk(3200));
  const std::string quiet = platform::base64Encode(pcmChunk(3200, false));
  const std::vector<UplinkCase> openers = {
      {"canonical", audioMsg(loud), loud},
      {"line breaks", audioMsg(withLineBreak(loud)), loud},
      {"leftover bits", audioMsg(withLeftoverBits(loud)), loud},
  };
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.name);
    // Each opener needs a fresh uplink, because an open gate lets silence through as well.
    AudioUplink uplink;
    for (const auto& notOpening : {audioMsg(quiet), audioMsg(withLineBreak(quiet)),
                                   audioMsg(withLeftoverBits(quiet)), audioMsg("Zg")}) {
      EXPECT_EQ(uplink.appendEventFor(notOpening, kMillis), std::nullopt)
          << notOpening.data.substr(0, 8);
    }
    // The same quiet audio that was held back now goes up as number 1, so the gate stays open
    // after the opener.
    expectUplinkLines(uplink, 0, {opener, {"then", audioMsg(quiet), quiet}});
  }
}

}  // namespace
}  // namespace zemlo::stream
