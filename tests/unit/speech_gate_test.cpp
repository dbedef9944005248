/*
 * Pins down how pcmRMS measures the loudness of raw 16-bit audio, and on which side of
 * kSpeechThreshold a level falls. Samples are mostly written as numbers and turned into bytes by
 * pcm; a few cases spell out the bytes themselves, so the byte order is also checked without that
 * helper.
 */
#include "stream/speech_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zemlo::stream {
namespace {

std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (std::int16_t s : samples) {
    // Going through the unsigned type keeps the sign out of the shift: -150 becomes 0xFF6A and is
    // written as 6A FF.
    const auto u = static_cast<std::uint16_t>(s);
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

std::vector<std::int16_t> repeat(std::int16_t value, std::size_t n) {
  return std::vector<std::int16_t>(n, value);
}

struct RmsCase {
  std::string name;
  std::string chunk;
  double want;
};

TEST(PcmRms, SignedLittleEndianSamples) {
  std::vector<std::int16_t> alternating;
  for (int i = 0; i < 320; ++i) alternating.push_back(i % 2 ? 150 : -150);
  const std::vector<RmsCase> cases = {
      {"empty", "", 0.0},
      {"one byte", "\x7f", 0.0},
      {"all zeros", pcm(repeat(0, 160)), 0.0},
      {"all plus and minus 150", pcm(alternating), 150.0},
      {"odd trailing byte left out", pcm({150}) + "\xff", 150.0},
      {"negative sample read as signed", std::string("\x6a\xff", 2), 150.0},
      {"low byte first", std::string("\x00\x01", 2), 256.0},
      {"most negative sample", pcm({-32768}), 32768.0},
      {"mean of squares", pcm({3, 4, -3, -4}), std::sqrt(12.5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcmRMS(c.chunk), c.want) << c.name;
  }
}

TEST(PcmRms, ThresholdIsInclusive) {
  // Squaring drops the sign, so -150 throughout gives a level of 150, which has to count as
  // speech.
  EXPECT_GE(pcmRMS(pcm(repeat(-150, 1600))), kSpeechThreshold);

  // 99 samples of 150 and one of 149: sqrt(22497.01) = 149.990...
  std::vector<std::int16_t> justBelow = repeat(150, 99);
  justBelow.push_back(-149);
  const double level = pcmRMS(pcm(justBelow));
  EXPECT_LT(level, kSpeechThreshold);
  EXPECT_NEAR(level, 149.99, 0.001);
}

}  // namespace
}  // namespace zemlo::stream
