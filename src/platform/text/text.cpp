/*
 * Handles bytes and UTF-8 text without locale or shared state. decodeAt is the base: trimSpace,
 * isValidUtf8 and toLowerSimple step through text by the length it reports, and appendRune is the
 * way back from code point to bytes. The ASCII trimming and folding helpers leave bytes from 0x80
 * up alone, so multi-byte sequences pass through them whole. The trimming functions return views
 * into the caller's text, which must outlive them.
 */
#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

// The code point of the UTF-8 sequence that starts at s[i] and its length;
// an invalid sequence reads as U+FFFD of length 1.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // Stays 1 on each failing path, so a caller that steps by len moves past just the bad byte.
  len = 1;
  if (b < 0x80) return b;
  std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // 0x80 to 0xBF cannot start a sequence, and a lead above 0xF4 would exceed U+10FFFF.
  if (need == 0 || b > 0xF4) return 0xFFFD;
  // Keeps the payload bits of the lead: for C3 A9 the mask is 0x1F, c starts as 3, and the loop
  // gives 3 << 6 | 0x29 = 0xE9.
  char32_t c = b & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest value that needs each length: C0 AF decodes to 0x2F, below 0x80, and is refused
  // as overlong.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return c;
}

// Start of the UTF-8 sequence that ends just before s[end].
std::size_t lastRuneStart(std::string_view s, std::size_t end) {
  // end must be above 0. The walk covers four bytes at most, the longest sequence, and the caller
  // must still check that decoding stops at end.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

namespace {

template <class Pred>
std::string_view trimLeftIf(std::string_view s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  return s;
}

template <class Pred>
std::string_view trimIf(std::string_view s, Pred pred) {
  s = trimLeftIf(s, pred);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trimLeftAsciiSpace(std::string_view s) { return trimLeftIf(s, isAsciiSpace); }
std::string_view trimAsciiSpace(std::string_view s) { return trimIf(s, isAsciiSpace); }
std::string_view trimLeftBlanks(std::string_view s) { return trimLeftIf(s, isBlank); }
std::string_view trimBlanks(std::string_view s) { return trimIf(s, isBlank); }

char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, std::size_t* badAt) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A missing digit counts as a bad one: "%4" fails with *badAt 0, while "%41" gives 4 * 16 + 1
    // = 65, "A".
    const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (badAt != nullptr) *badAt = i;
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Steps over both digits, so the result is not decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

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
    // When a space is followed by a stray 0x80, the space decodes with length 1, but start + 1 is
    // not the end, so both stay as text.
    if (!isUnicodeSpace(decodeAt(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace zemlo::platform

namespace zemlo::platform {
namespace {

// Simple lower-case mapping (UnicodeData.txt field 13) of the covered blocks.
char32_t lowerRune(char32_t c) {
  // Paired runs put a capital just before its small letter: where capitals are even, 0x100 gives
  // 0x101; where they are odd, 0x139 gives 0x13A.
  const bool even = (c & 1) == 0;
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals.
  if (c < 0x100) return c >= 0xC0 && c <= 0xDE && c != 0xD7 ? c + 0x20 : c;
  if (c < 0x180) {  // Latin Extended-A: pairs, shifted by one in two runs
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return even ? c : c + 1;
    if (c <= 0x137 || (c >= 0x14A && c <= 0x177)) return even ? c + 1 : c;
    return c;
  }
  if (c >= 0x370 && c <= 0x3FF) {  // Greek and Coptic
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c >= 0x3D8 && c <= 0x3EF) return even ? c + 1 : c;
    if (c >= 0x3FD) return c - 0x82;
    switch (c) {
      case 0x370: case 0x372: case 0x376: case 0x3F7: case 0x3FA: return c + 1;
      case 0x37F: return 0x3F3;
      case 0x386: return 0x3AC;
      case 0x38C: return 0x3CC;
      case 0x38E: case 0x38F: return c + 0x3F;
      case 0x3CF: return 0x3D7;
      case 0x3F4: return 0x3B8;
      case 0x3F9: return 0x3F2;
      default: return c;
    }
  }
  if (c >= 0x400 && c <= 0x52F) {  // Cyrillic and its supplement
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return even ? c : c + 1;
    // 0x482 to 0x489, a sign and combining marks, have no case and fall through.
    if ((c >= 0x460 && c <= 0x481) || c >= 0x48A) return even ? c + 1 : c;
    return c;
  }
  if (c >= 0x531 && c <= 0x556) return c + 0x30;  // Armenian
  if (c >= 0x1E00 && c <= 0x1EFF) {                // Latin Extended Additional
    if (c == 0x1E9E) return 0xDF;
    if (c <= 0x1E95 || c >= 0x1EA0) return even ? c + 1 : c;
    return c;
  }
  // These map into other blocks, so the UTF-8 length shrinks: U+212A takes three bytes, "k" one.
  switch (c) {
    case 0x2126: return 0x3C9;  // OHM SIGN
    case 0x212A: return 'k';    // KELVIN SIGN
    case 0x212B: return 0xE5;   // ANGSTROM SIGN
    default: break;
  }
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;  // full-width Latin
  return c;
}

}  // namespace

char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  return decodeAt(s, i, len);
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // A real U+FFFD in the text has length 3, so only length 1 marks a decoding failure.
    if (decodeRune(s, i, len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

void appendRune(std::string& out, char32_t c) {
  // Surrogates and values out of range have no valid UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toLowerSimple(std::string_view s) {
  std::string out;
  // Only a first guess: some letters shrink, while an invalid byte grows to the three bytes of
  // U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    appendRune(out, lowerRune(decodeAt(s, i, len)));
    i += len;
  }
  return out;
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  // Equal sizes keep b[i] in range. Letters outside ASCII must match byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace zemlo::platform
