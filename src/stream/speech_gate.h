#pragma once
// The level gate that holds back audio until speech is heard.
#include <string_view>

namespace zemlo::stream {

// A chunk at or above this level opens the gate.
inline constexpr double kSpeechThreshold = 150.0;

// Root mean square of the 16-bit little-endian signed samples in chunk,
// measured in one pass without a copy; an odd trailing byte is left out and
// a chunk shorter than one sample is 0.
double pcmRMS(std::string_view chunk);

}  // namespace zemlo::stream
