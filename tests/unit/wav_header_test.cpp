/*
 * Builds small WAV files in memory and checks where the header reader finds the audio, how it
 * describes the format and which error it gives for a bad file. Integers are joined into chunks
 * and chunks into a RIFF file, whose bytes go to the reader together with the file's full size.
 * Most cases are rows of one parameterized test; two more cover the limit on the head and the
 * header written by the program itself.
 */
#include "common/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zemlo::audio {
namespace {

// Low byte first, as RIFF wants, whatever the machine's own order: 16000 is 0x3E80 and becomes 80
// 3E.
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
  return le16(v & 0xFFFF) + le16(static_cast<std::uint16_t>(v >> 16));
}

// A chunk with its declared size (the body's own length unless given) and
// its pad byte.
std::string chunk(const std::string& id, const std::string& body,
                  std::optional<std::uint32_t> declared = std::nullopt) {
  // The declared size may differ from the real one to imitate damaged or unfinished files, while
  // the pad byte follows the real length. The pad is not counted: "INFOabc" declares 7 bytes but
  // takes up 8 + 7 + 1 = 16.
  std::string c = id + le32(declared.value_or(static_cast<std::uint32_t>(body.size()))) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}

std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // Bytes per sample frame over all channels: 16-bit stereo gives 2 * 16 / 8 = 4, and at 44100 Hz
  // a byte rate of 176400.
  std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) +
                           le16(bits));
}

// WAVE_FORMAT_EXTENSIBLE with the real tag as the sub-format's first bytes.
std::string fmtExtensible(std::uint16_t realTag, std::uint16_t channels, std::uint32_t rate,
                          std::uint16_t bits) {
  std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  // The 22 is the number of bytes after that field: 2 + 4 + 2 + 14. The whole body is 40 bytes
  // against 16 in the plain form. The last 14 bytes are filler, so the extensible cases pass only
  // if the reader goes by the tag in front of them.
  std::string body = le16(kFormatExtensible) + le16(channels) + le32(rate) + le32(rate * align) +
                     le16(align) + le16(bits) + le16(22) + le16(bits) + le32(4) + le16(realTag) +
                     std::string(14, '\x01');
  return chunk("fmt ", body);
}

std::string riff(const std::string& chunks) {
  // The RIFF size leaves out its own 8-byte header but includes the 4 bytes of "WAVE".
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// At 16000 Hz, 16-bit mono, this is 100 ms of audio. Its length is even, so its chunk gets no pad
// byte.
const std::string kPcm(3200, '\x01');
const std::string kStreamFmt = fmt(kFormatPcm, 1, 16000, 16);

// Success rows end at streamable and leave error empty, which is what marks them as successes.
// Failure rows must fill the fields before error, but those values are not checked.
struct HeaderCase {
  std::string name{};
  std::string file{};
  // Success: where the audio is, what it is.
  std::uint64_t dataOffset = 0;
  std::uint64_t dataSize = 0;
  std::string described{};
  bool streamable = false;
  // Failure: the error text.
  std::string error{};
  // gtest names a failing case by this instead of its bytes.
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class WavHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WavHeaderTest, FindsFormatAndAudio) {
  const HeaderCase& c = GetParam();
  auto layout = readWavHeader(c.file, c.file.size());
  // A failed read has no layout, so the test has to return before the checks below dereference it.
  if (!c.error.empty()) {
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  EXPECT_EQ(layout->dataOffset, c.dataOffset);
  EXPECT_EQ(layout->dataSize, c.dataSize);
  EXPECT_EQ(describeFormat(layout->format), c.described);
  EXPECT_EQ(isStreamFormat(layout->format), c.streamable);
}

// Plain files have their audio at 12 + 24 + 8 = 44: RIFF header, format chunk, data chunk header.
// The extensible format chunk takes 48 bytes and moves it to 68; the padded LIST chunk adds 16 and
// gives 60. A declared data size beyond the end of the file is cut to the 3200 bytes present. In
// FormatCutShort, 30 bytes leave only 10 of the 16 in the format body.
INSTANTIATE_TEST_SUITE_P(
    Headers, WavHeaderTest,
    ::testing::Values(
        HeaderCase{"Stream", riff(kStreamFmt + chunk("data", kPcm)), 44, 3200,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"CdStereo", riff(fmt(kFormatPcm, 2, 44100, 16) + chunk("data", kPcm)), 44, 3200,
                   "44100 Hz, 16-bit, stereo PCM", false},
        HeaderCase{"EightKilohertz", riff(fmt(kFormatPcm, 1, 8000, 16) + chunk("data", kPcm)), 44,
                   3200, "8000 Hz, 16-bit, mono PCM", false},
        HeaderCase{"EightBit", riff(fmt(kFormatPcm, 1, 16000, 8) + chunk("data", kPcm)), 44, 3200,
                   "16000 Hz, 8-bit, mono PCM", false},
        HeaderCase{"MuLaw", riff(fmt(7, 1, 8000, 8) + chunk("data", kPcm)), 44, 3200,
                   "8000 Hz, 8-bit, mono mu-law", false},
        HeaderCase{"Float", riff(fmt(3, 1, 16000, 32) + chunk("data", kPcm)), 44, 3200,
                   "16000 Hz, 32-bit, mono floating-point", false},
        HeaderCase{"UnknownTag", riff(fmt(0x1234, 6, 48000, 24) + chunk("data", kPcm)), 44, 3200,
                   "48000 Hz, 24-bit, 6-channel format 0x1234", false},
        HeaderCase{"ExtensiblePcm",
                   riff(fmtExtensible(kFormatPcm, 1, 16000, 16) + chunk("data", kPcm)), 68, 3200,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"ExtensibleFloat", riff(fmtExtensible(3, 2, 48000, 32) + chunk("data", kPcm)),
                   68, 3200, "48000 Hz, 32-bit, stereo floating-point", false},
        // An odd-sized chunk is padded: the next one starts a byte later.
        HeaderCase{"MetadataFirst",
                   riff(chunk("LIST", "INFOabc") + kStreamFmt + chunk("data", kPcm)), 60, 3200,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"SizeBeyondTheFile", riff(kStreamFmt + chunk("data", kPcm, 1'000'000)), 44, 3200,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"SizeLeftOpen", riff(kStreamFmt + chunk("data", kPcm, 0xFFFFFFFF)), 44, 3200,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"NoAudioYet", riff(kStreamFmt + chunk("data", "")), 44, 0,
                   "16000 Hz, 16-bit, mono PCM", true},
        HeaderCase{"Mp3", "ID3\x04" + std::string(100, '\0'), 0, 0, "", false,
                   "it is not a WAV file (no RIFF/WAVE header)"},
        HeaderCase{"Empty", "", 0, 0, "", false, "it is not a WAV file (no RIFF/WAVE header)"},
        HeaderCase{"RiffButNotWave", "RIFF" + le32(4) + "AVI ", 0, 0, "", false,
                   "it is not a WAV file (no RIFF/WAVE header)"},
        HeaderCase{"Rf64", "RF64" + le32(0xFFFFFFFF) + "WAVE", 0, 0, "", false,
                   "it is an RF64 file, not a plain WAV file"},
        HeaderCase{"DataBeforeFormat", riff(chunk("data", kPcm) + kStreamFmt), 0, 0, "", false,
                   "its audio comes before its format chunk"},
        HeaderCase{"ShortFormat", riff(chunk("fmt ", std::string(12, '\0')) + chunk("data", kPcm)),
                   0, 0, "", false, "its format chunk is too short"},
        HeaderCase{"ShortExtensible",
                   riff(chunk("fmt ", le16(kFormatExtensible) + std::string(16, '\0')) +
                        chunk("data", kPcm)),
                   0, 0, "", false, "its extensible format chunk is too short"},
        HeaderCase{"FormatCutShort", riff(kStreamFmt).substr(0, 30), 0, 0, "", false,
                   "its format chunk is cut short"},
        HeaderCase{"NoDataChunk", riff(kStreamFmt), 0, 0, "", false,
                   "it holds no audio (no data chunk)"},
        HeaderCase{"NoFormatChunk", riff(chunk("LIST", "abcd")), 0, 0, "", false,
                   "it has no format chunk"}),
    [](const auto& info) { return info.param.name; });

TEST(WavHeader, AudioBeyondTheHeadLimitIsRefused) {
  // The LIST body alone is as long as the limit, so the format and data chunks lie wholly beyond
  // the head that is passed in. The reader also gets the full size, so it can tell a file that
  // goes on from one without a data chunk, and the error differs accordingly.
  std::string big =
      riff(chunk("LIST", std::string(kWavHeadLimit, 'x')) + kStreamFmt + chunk("data", kPcm));
  auto layout = readWavHeader(std::string_view(big).substr(0, kWavHeadLimit), big.size());
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().text(), "it has no audio in its first 1 MiB");
}

TEST(WavHeader, StreamHeaderReadsBack) {
  std::string file = streamWavHeader(static_cast<std::uint32_t>(kPcm.size())) + kPcm;
  // Comparing with the file built by hand checks each header byte. Reading it back alone would
  // miss a mistake that writer and reader have in common.
  EXPECT_EQ(file, riff(kStreamFmt + chunk("data", kPcm)));
  auto layout = readWavHeader(file, file.size());
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  EXPECT_TRUE(isStreamFormat(layout->format));
  EXPECT_EQ(layout->dataOffset, 44u);
  EXPECT_EQ(layout->dataSize, kPcm.size());
}

}  // namespace
}  // namespace zemlo::audio
