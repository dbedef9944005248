/*
 * Reads just enough of a RIFF/WAVE file to locate its audio, and builds the same kind of header
 * and test audio for the live stream. readWavHeader walks the chunks in order, lets readFormat
 * decode the format chunk, and returns a layout whose format can go to isStreamFormat or, for
 * messages, to describeFormat. streamWavHeader and tonePattern work the other way, writing bytes
 * through put16 and put32. Numbers are little-endian and handled byte by byte, so the host's own
 * order does not matter.
 */
#include "common/wav.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zemlo::audio {
namespace {

constexpr std::uint32_t kOpenSize = 0xFFFFFFFF;

// The caller must have checked that two bytes remain at this offset. The casts keep a byte such as
// 0x80 from being sign-extended into the high half.
std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(le16(s, at)) | static_cast<std::uint32_t>(le16(s, at + 2))
                                                       << 16;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

Result<WavFormat> readFormat(std::string_view body) {
  if (body.size() < 16) return Error("its format chunk is too short");
  WavFormat f;
  f.formatTag = le16(body, 0);
  f.channels = le16(body, 2);
  f.sampleRate = le32(body, 4);
  f.bitsPerSample = le16(body, 14);
  // WAVE_FORMAT_EXTENSIBLE keeps the real tag in the first two bytes of
  // its sub-format GUID.
  if (f.formatTag == kFormatExtensible) {
    if (body.size() < 40) return Error("its extensible format chunk is too short");
    f.formatTag = le16(body, 24);
  }
  return f;
}

std::string formatName(std::uint16_t tag) {
  switch (tag) {
    case kFormatPcm:
      return "PCM";
    case 2:
      return "ADPCM";
    case 3:
      return "floating-point";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    case 0x11:
      return "IMA ADPCM";
    case 0x55:
      return "MP3";
    default:
      break;
  }
  static const char* digits = "0123456789abcdef";
  std::string hex = "format 0x";
  // Takes four bits at a time from the top, so leading zeros stay: tag 0x50 gives "format 0x0050".
  for (int shift = 12; shift >= 0; shift -= 4) hex += digits[(tag >> shift) & 0xF];
  return hex;
}

std::string channelName(std::uint16_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return std::to_string(channels) + "-channel";
}

}  // namespace

Result<WavLayout> readWavHeader(std::string_view head, std::uint64_t fileSize) {
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") {
    if (head.size() >= 4 && head.substr(0, 4) == "RF64") {
      return Error("it is an RF64 file, not a plain WAV file");
    }
    return Error("it is not a WAV file (no RIFF/WAVE header)");
  }
  std::optional<WavFormat> format;
  std::size_t at = 12;
  // Only a chunk's eight-byte header has to lie within head; the body of the data chunk may run
  // far past it.
  while (at + 8 <= head.size()) {
    std::string_view id = head.substr(at, 4);
    std::uint32_t size = le32(head, at + 4);
    std::size_t body = at + 8;
    if (id == "data") {
      if (!format) return Error("its audio comes before its format chunk");
      std::uint64_t left = fileSize > body ? fileSize - body : 0;
      // A size field that claims too much yields what is there: 5000 with 1200 bytes left gives
      // 1200.
      std::uint64_t dataSize = size == kOpenSize ? left : std::min<std::uint64_t>(size, left);
      return WavLayout{*format, body, dataSize};
    }
    if (id == "fmt ") {
      if (body + size > head.size()) return Error("its format chunk is cut short");
      auto parsed = readFormat(head.substr(body, size));
      if (!parsed.ok()) return parsed.error();
      format = *parsed;
    }
    // Chunks are padded to an even length.
    at = body + static_cast<std::size_t>(size) + (size & 1);
  }
  if (head.size() < fileSize) return Error("it has no audio in its first 1 MiB");
  return Error(format ? "it holds no audio (no data chunk)" : "it has no format chunk");
}

std::string describeFormat(const WavFormat& f) {
  return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.bitsPerSample) + "-bit, " +
         channelName(f.channels) + " " + formatName(f.formatTag);
}

bool isStreamFormat(const WavFormat& f) {
  return f.formatTag == kFormatPcm && f.channels == kStreamChannels &&
         f.sampleRate == kStreamRate && f.bitsPerSample == kStreamBits;
}

std::string streamWavHeader(std::uint32_t dataBytes) {
  constexpr std::uint16_t blockAlign = kStreamChannels * kStreamBits / 8;
  std::string h = "RIFF";
  // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of format chunk and 8
  // of data header make the 36.
  put32(h, 36 + dataBytes);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, kFormatPcm);
  put16(h, kStreamChannels);
  put32(h, kStreamRate);
  put32(h, kStreamRate * blockAlign);
  put16(h, blockAlign);
  put16(h, kStreamBits);
  h += "data";
  put32(h, dataBytes);
  return h;
}

std::string tonePattern(std::initializer_list<ToneSegment> segments) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kLevel = 3000.0;  // RMS about 2100, against a gate of 150
  std::string pcm;
  std::size_t sample = 0;
  for (const ToneSegment& segment : segments) {
    // A tenth is 1600 samples or 3200 bytes, which equals kChunkBytes, so segments begin on chunk
    // boundaries.
    for (std::size_t n = 0; n < segment.tenths * (kStreamRate / 10); ++n, ++sample) {
      double phase = 2 * kPi * 440.0 * static_cast<double>(sample) / kStreamRate;
      double value = segment.tone ? kLevel * std::sin(phase) : 0.0;
      // Passing through int16_t keeps negative samples in two's complement: -3000 becomes 0xF448,
      // stored as 48 F4.
      put16(pcm, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))));
    }
  }
  return pcm;
}

}  // namespace zemlo::audio
