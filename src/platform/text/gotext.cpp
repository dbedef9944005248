#include "platform/text/gotext.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

// Durations are written right to left into a fixed buffer, the way the old
// service's runtime did, so rounding and digit order match it exactly.
class ReverseBuffer {
 public:
  void put(char c) { buf_[--pos_] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  std::string str() const { return std::string(buf_ + pos_, buf_ + sizeof buf_); }

 private:
  char buf_[32] = {};
  std::size_t pos_ = sizeof buf_;
};

// Writes the low `prec` digits of v as a fraction without trailing zeros
// (and without the point when they are all zero); returns the integer part.
std::uint64_t putFraction(ReverseBuffer& out, std::uint64_t v, int prec) {
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    printing = printing || digit != 0;
    if (printing) out.put(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) out.put('.');
  return v;
}

void putInteger(ReverseBuffer& out, std::uint64_t v) {
  do {
    out.put(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

constexpr std::uint64_t kMicrosecond = 1000;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;

void putSubSecond(ReverseBuffer& out, std::uint64_t u) {
  out.put('s');
  int prec = 0;
  if (u < kMicrosecond) {
    out.put('n');
  } else if (u < kMillisecond) {
    prec = 3;
    out.put("\u00b5");
  } else {
    prec = 6;
    out.put('m');
  }
  putInteger(out, putFraction(out, u, prec));
}

void putHoursMinutesSeconds(ReverseBuffer& out, std::uint64_t u) {
  out.put('s');
  u = putFraction(out, u, 9);
  putInteger(out, u % 60);
  u /= 60;
  if (u == 0) return;
  out.put('m');
  putInteger(out, u % 60);
  u /= 60;
  if (u == 0) return;
  out.put('h');
  putInteger(out, u);
}

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Code points that are neither letters, marks, numbers, punctuation nor
// symbols: controls, separators other than the ASCII space, format
// characters and private use (surrogates never decode). Unassigned code
// points are not listed, so they count as printable.
constexpr RuneRange kNonPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isNoncharacter(char32_t r) {
  return (r & 0xFFFE) == 0xFFFE;
}

bool isPrint(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  if (isNoncharacter(r)) return false;
  const auto* it = std::partition_point(std::begin(kNonPrintable), std::end(kNonPrintable),
                                        [r](const RuneRange& range) { return range.hi < r; });
  return it == std::end(kNonPrintable) || r < it->lo;
}

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

char shortEscape(char32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (const char c = shortEscape(r)) {
    out += '\\';
    out += c;
  } else if (r < 0x80) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negating in unsigned arithmetic keeps the int64 minimum representable.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) u = 0 - u;
  ReverseBuffer out;
  if (u < kSecond) {
    putSubSecond(out, u);
  } else {
    putHoursMinutesSeconds(out, u);
  }
  if (ns < 0) out.put('-');
  return out.str();
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    std::size_t width = 0;
    const char32_t rune = decodeRune(s, 0, width);
    if (rune == 0xFFFD && width == 1) {  // not valid UTF-8: the byte in hex
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrint(rune)) {
      out.append(s.substr(0, width));
    } else {
      appendEscapedRune(out, rune);
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace zemlo::platform
