#pragma once
// Base64 with the standard alphabet and padding.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

std::string base64Encode(std::string_view bytes);

// Strict: padding required, no characters outside the alphabet except line
// breaks (\r, \n), which are skipped.
Result<std::string> base64Decode(std::string_view text);

// True when text is exactly what base64Encode gives for some bytes (the
// empty text included): alphabet characters in whole groups of four, "="
// only as the last one or two, and the bits the padding leaves over zero.
// base64Decode accepts more: line breaks and any leftover bits.
bool isCanonicalBase64(std::string_view text);

// Encodes a stream piece by piece, without holding the whole input.
class Base64Encoder {
 public:
  // Appends the text for as many whole 3-byte groups as it can; keeps the rest.
  void update(std::string_view bytes, std::string& out);
  // Appends the last group with its padding.
  void finish(std::string& out);

 private:
  unsigned char pending_[3] = {};
  std::size_t pendingLen_ = 0;
};

}  // namespace zemlo::platform
