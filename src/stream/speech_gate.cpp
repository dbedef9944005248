#include "stream/speech_gate.h"

#include <cmath>
#include <cstdint>

namespace zemlo::stream {

double pcmRMS(std::string_view chunk) {
  const std::size_t n = chunk.size() / 2;
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(chunk[2 * i]);
    const auto hi = static_cast<unsigned char>(chunk[2 * i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    // Squares are exact in a double, and so is their sum up to 2^23 samples.
    sum += static_cast<double>(sample) * sample;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace zemlo::stream
