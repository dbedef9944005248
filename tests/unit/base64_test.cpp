/*
 * Checks the one-shot encoder and decoder, the canonical-form test and the streaming encoder
 * against fixed tables and against each other. The tables settle exact texts and error offsets;
 * the loops then compare isCanonicalBase64 with a decode and re-encode, and Base64Encoder with
 * base64Encode. The one-shot functions thus act as the reference for the later tests, so a failure
 * in the known vectors should be looked at first.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

namespace zemlo::platform {
namespace {

struct Vector {
  std::string plain;
  std::string encoded;
};

// "//79" and "+/8=" reach the last two characters of the alphabet: the bytes fb ff split into the
// six-bit values 62, 63 and 60. The NUL vector needs an explicit length, because a plain literal
// would end at its first NUL.
const std::vector<Vector>& knownVectors() {
  static const std::vector<Vector> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"\xfb\xff", "+/8="},
  };
  return vectors;
}

TEST(Base64, KnownVectors) {
  for (const auto& v : knownVectors()) {
    EXPECT_EQ(base64Encode(v.plain), v.encoded);
    const Result<std::string> decoded = base64Decode(v.encoded);
    // A fatal check, since the next line dereferences the result and needs a value there.
    ASSERT_TRUE(decoded.ok()) << v.encoded << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, v.plain) << v.encoded;
  }
}

// Counts down from 255, so even the short prefixes taken by the tests hold bytes with the high bit
// set.
std::string allByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  return bytes;
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  const std::string source = allByteValues();
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 255, 256}) {
    const std::string plain = source.substr(0, length);
    const std::string encoded = base64Encode(plain);
    // Integer division rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters,
    // and 256 give 86 * 4 = 344.
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4) << length;
    const Result<std::string> decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << length << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, plain) << length;
  }
}

// Line breaks are skipped wherever they stand, even between two padding signs. In "QR==" the
// values 16 and 17 are the bits 010000 010001; the first eight make "A" and the last four, 0001,
// are dropped.
TEST(Base64Decode, AcceptsWhatTheOldServiceAccepted) {
  const std::vector<Vector> cases = {
      {"foobar", "Zm9v\nYmFy"},
      {"foobar", "Zm9v\r\nYmFy\r\n"},
      {"foobar", "\nZ\rm\n9\nvYm\r\nFy"},
      {"f", "Zg=\n="},
      {"fo", "Zm8=\n\n"},
      {"", "\n"},
      {"", "\r\n\r\n"},
      // Bits below the last whole byte are ignored, not checked.
      {"A", "QR=="},
      {"AB", "QUJ="},
  };
  for (const auto& c : cases) {
    const Result<std::string> decoded = base64Decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.encoded << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.plain) << c.encoded;
  }
}

// The offset counts from 0 in the raw input, line breaks included.
struct CorruptCase {
  std::string input;
  int offset;
};

// A character outside the alphabet is reported at its own place, as the blank at 4 in "Zm9v YmFy".
// Text that stops inside a group without padding is reported at the group's first character:
// "Zm9vYg" gives 4, and "Zm9v\nYg" gives 5 because the line break counts. When the second padding
// sign is absent, the offset is the input's length, as 3 for "AA=".
TEST(Base64Decode, RejectsCorruptInputAtTheRightByte) {
  const std::vector<CorruptCase> cases = {
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"Zm9v YmFy", 4},
      {"Zm9v-_8=", 4},
      {"Zg", 0},
      {"Zm9vYg", 4},
      {"Zm9v\nYg", 5},
      {std::string("Zm9v\0", 5), 4},
      {"Zm9v\xc3\xa9", 4},
  };
  for (const auto& c : cases) {
    const Result<std::string> decoded = base64Decode(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error().text(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.input;
  }
}

// Canonical means decoding succeeds and encoding the bytes gives the text back.
bool roundTrips(std::string_view text) {
  const Result<std::string> decoded = base64Decode(text);
  return decoded.ok() && base64Encode(*decoded) == text;
}

struct CanonicalCase {
  std::string text;
  bool canonical;
};

// Each text is held against both the flag written by hand and roundTrips(), so the table cannot
// drift from the definition. "QQ==" and "QR==" both decode to "A", but the encoder gives only the
// first.
TEST(IsCanonicalBase64, ExactlyTheTextsThatRoundTrip) {
  const std::vector<CanonicalCase> cases = {
      {"", true},
      {"Zm9v", true},
      {"Zm9vYmE=", true},
      {"Zm9vYg==", true},
      {"+/8=", true},
      {"//79", true},
      {"QQ==", true},
      {"QUI=", true},
      // Leftover bits under the padding are not zero.
      {"QR==", false},
      {"QUJ=", false},
      {"Zm9vYh==", false},
      // Accepted by the decoder, but with line breaks.
      {"Zm9v\nYmFy", false},
      {"Zm9vYmFy\r\n", false},
      {"Zg=\n=", false},
      {"\n", false},
      // Missing padding, or a length that is not a multiple of four.
      {"Zg", false},
      {"Zm8", false},
      {"Zm9vYg", false},
      {"Zm9vY", false},
      {"Zg=", false},
      {"Zg===", false},
      // Padding anywhere but at the end.
      {"Zg==Zm9v", false},
      {"A=AA", false},
      {"AA=A", false},
      {"====", false},
      {"A===", false},
      {"Zm9v====", false},
      // Characters outside the standard alphabet.
      {"-_8=", false},
      {"Zm9v-_8=", false},
      {" Zm9v", false},
      {"Zm9v YmF", false},
      {"Zm9v!!!!", false},
      {std::string("Zm9\0", 4), false},
      {"Zm9v\xc3\xa9==", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCanonicalBase64(c.text), c.canonical) << c.text;
    EXPECT_EQ(isCanonicalBase64(c.text), roundTrips(c.text)) << c.text;
  }
}

// The bases cover no padding, one sign and two signs, the last also after two full groups. A
// changed byte may leave the text canonical, so the expected answer comes from roundTrips() and is
// not simply false.
TEST(IsCanonicalBase64, AgreesWithTheRoundTripForEveryByteAtEveryPlace) {
  for (const std::string base : {"Zm9vYmFy", "Zm9vYmE=", "Zm9vYg==", "Zm9vYmFyYg=="}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = base;
        text[at] = static_cast<char>(byte);
        EXPECT_EQ(isCanonicalBase64(text), roundTrips(text))
            << base << " with " << byte << " at " << at;
      }
    }
  }
}

// Cuts are offsets into the whole input and must not decrease, or cut - from would wrap around.
// Equal cuts make an empty update. After a cut at 5, four characters are out and two bytes wait in
// the encoder.
std::string encodeInPieces(std::string_view input, std::initializer_list<std::size_t> cuts) {
  Base64Encoder encoder;
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    encoder.update(input.substr(from, cut - from), out);
    // Only whole groups may be written before finish().
    EXPECT_EQ(out.size(), cut / 3 * 4) << "after " << cut << " bytes";
    from = cut;
  }
  encoder.update(input.substr(from), out);
  encoder.finish(out);
  return out;
}

// 17 bytes are five groups and two bytes over, so finish() has padding to write. Starting j at i
// includes empty pieces.
TEST(Base64Encoder, AnySplitGivesTheOneShotResult) {
  const std::string input = allByteValues().substr(0, 17);
  const std::string want = base64Encode(input);
  for (std::size_t i = 0; i <= input.size(); ++i) {
    for (std::size_t j = i; j <= input.size(); ++j) {
      EXPECT_EQ(encodeInPieces(input, {i, j}), want) << "cuts at " << i << " and " << j;
    }
  }
}

// An empty update after each byte must neither flush nor lose the bytes still held.
TEST(Base64Encoder, ByteByByteAndEmptyUpdates) {
  const std::string input = "streamed audio";
  Base64Encoder encoder;
  std::string out;
  for (char c : input) {
    encoder.update(std::string_view(&c, 1), out);
    encoder.update({}, out);
  }
  encoder.finish(out);
  EXPECT_EQ(out, base64Encode(input));
}

// "fo" ends in a partial group. Were it left behind by finish(), the second text would begin with
// the wrong bytes.
TEST(Base64Encoder, FinishStartsAFreshStream) {
  Base64Encoder encoder;
  std::string first;
  encoder.update("fo", first);
  encoder.finish(first);
  std::string second;
  encoder.update("foob", second);
  encoder.finish(second);
  EXPECT_EQ(first, "Zm8=");
  EXPECT_EQ(second, "Zm9vYg==");
}

}  // namespace
}  // namespace zemlo::platform
