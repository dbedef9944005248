#pragma once
// WAV files as zemlo's tools meet them: the header of a file a user gives,
// and the 16 kHz, 16-bit mono PCM that the live stream carries.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::audio {

inline constexpr std::uint32_t kStreamRate = 16000;
inline constexpr std::uint16_t kStreamBits = 16;
inline constexpr std::uint16_t kStreamChannels = 1;
// 100 ms of stream audio: the piece the client sends and the stand-in judges.
inline constexpr std::size_t kChunkBytes = kStreamRate * (kStreamBits / 8) / 10;

inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;

struct WavFormat {
  std::uint16_t formatTag = 0;  // the real tag, also behind WAVE_FORMAT_EXTENSIBLE
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
};

struct WavLayout {
  WavFormat format;
  std::uint64_t dataOffset = 0;
  std::uint64_t dataSize = 0;  // never past the end of the file
};

// How much of a file's start readWavHeader needs at most: chunks before the
// audio (metadata, say) must end within it.
inline constexpr std::size_t kWavHeadLimit = 1 << 20;

// Finds the format and the audio in a file's first bytes; fileSize bounds
// the audio (a size the writer left open, 0xFFFFFFFF, means "to the end").
Result<WavLayout> readWavHeader(std::string_view head, std::uint64_t fileSize);

// "44100 Hz, 16-bit, stereo PCM".
std::string describeFormat(const WavFormat& format);

// Whether the live stream can carry the audio as it is.
bool isStreamFormat(const WavFormat& format);

// The 44-byte header of a 16 kHz, 16-bit mono PCM file with dataBytes of audio.
std::string streamWavHeader(std::uint32_t dataBytes);

struct ToneSegment {
  std::size_t tenths = 0;  // tenths of a second
  bool tone = false;       // a 440 Hz tone, else silence
};

// Stream audio made of silence and a tone far above zemlo's speech level;
// the tone's phase runs on across segments.
std::string tonePattern(std::initializer_list<ToneSegment> segments);

}  // namespace zemlo::audio
