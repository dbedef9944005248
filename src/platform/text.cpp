#include "platform/text.h"

namespace zemlo::platform {
namespace {

// The code point of the UTF-8 sequence that starts at s[i] and its length;
// an invalid sequence reads as U+FFFD of length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  len = 1;
  if (b < 0x80) return b;
  std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (need == 0 || b > 0xF4) return 0xFFFD;
  char32_t c = b & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return c;
}

// Start of the UTF-8 sequence that ends just before s[end].
std::size_t lastRuneStart(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && isUnicodeSpace(decodeAt(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = lastRuneStart(s, s.size());
    if (!isUnicodeSpace(decodeAt(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace zemlo::platform
