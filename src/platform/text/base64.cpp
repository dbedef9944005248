#include "platform/text/base64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace zemlo::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotInAlphabet = 0xFF;
constexpr char kPad = '=';

constexpr std::array<unsigned char, 256> makeDecodeMap() {
  std::array<unsigned char, 256> map{};
  map.fill(kNotInAlphabet);
  for (unsigned char i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}

constexpr std::array<unsigned char, 256> kDecodeMap = makeDecodeMap();

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// n must be a multiple of 3.
void encodeGroups(const unsigned char* in, std::size_t n, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + n / 3 * 4);
  char* dst = out.data() + start;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    *dst++ = kAlphabet[v >> 18 & 0x3F];
    *dst++ = kAlphabet[v >> 12 & 0x3F];
    *dst++ = kAlphabet[v >> 6 & 0x3F];
    *dst++ = kAlphabet[v & 0x3F];
  }
}

// The final 1 or 2 bytes with their padding; nothing for 0.
void encodeTail(const unsigned char* in, std::size_t n, std::string& out) {
  if (n == 0) return;
  const std::uint32_t v = in[0] << 16 | (n == 2 ? in[1] << 8 : 0);
  out += kAlphabet[v >> 18 & 0x3F];
  out += kAlphabet[v >> 12 & 0x3F];
  out += n == 2 ? kAlphabet[v >> 6 & 0x3F] : kPad;
  out += kPad;
}

void appendDecoded(const unsigned char (&sextets)[4], int count, std::string& out) {
  const std::uint32_t v = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, static_cast<std::size_t>(count - 1));
}

// Four plain alphabet characters, the common case, straight into out[0..2].
bool decodePlainQuad(const unsigned char* in, char* out) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char sextet = kDecodeMap[in[i]];
    if (sextet == kNotInAlphabet) return false;
    v = v << 6 | sextet;
  }
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
  return true;
}

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

void skipLineBreaks(std::string_view src, std::size_t& si) {
  while (si < src.size() && isLineBreak(src[si])) ++si;
}

// After a "=" at sextet position j: the rest of the padding, then the end.
std::optional<std::size_t> checkPadding(std::string_view src, std::size_t& si, int j) {
  if (j < 2) return si - 1;
  if (j == 2) {
    skipLineBreaks(src, si);
    if (si == src.size()) return src.size();
    if (src[si] != kPad) return si - 1;
    ++si;
  }
  skipLineBreaks(src, si);
  if (si < src.size()) return si;
  return std::nullopt;
}

// One group of up to four characters, skipping line breaks; the error
// offsets are the ones the old service reported for the same input.
std::optional<std::size_t> decodeQuantum(std::string_view src, std::size_t& si, std::string& out) {
  unsigned char sextets[4] = {};
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return std::nullopt;
      return si - static_cast<std::size_t>(j);
    }
    const char in = src[si++];
    const unsigned char sextet = kDecodeMap[static_cast<unsigned char>(in)];
    if (sextet != kNotInAlphabet) {
      sextets[j] = sextet;
    } else if (isLineBreak(in)) {
      --j;
    } else if (in != kPad) {
      return si - 1;
    } else {
      if (auto bad = checkPadding(src, si, j)) return bad;
      appendDecoded(sextets, j, out);
      return std::nullopt;
    }
  }
  appendDecoded(sextets, 4, out);
  return std::nullopt;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  encodeGroups(bytesOf(bytes), whole, out);
  encodeTail(bytesOf(bytes) + whole, bytes.size() - whole, out);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Sized for the most the text can hold; trimmed at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  std::size_t si = 0;
  std::string group;
  while (si < text.size()) {
    if (si + 4 <= text.size() && decodePlainQuad(bytesOf(text) + si, out.data() + written)) {
      si += 4;
      written += 3;
      continue;
    }
    group.clear();
    if (auto bad = decodeQuantum(text, si, group)) {
      return Error("illegal base64 data at input byte " + std::to_string(*bad));
    }
    out.replace(written, group.size(), group);
    written += group.size();
  }
  out.resize(written);
  return out;
}

bool isCanonicalBase64(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  const unsigned char* in = bytesOf(text);
  const std::size_t padding = in[n - 1] != kPad ? 0 : in[n - 2] != kPad ? 1 : 2;
  const std::size_t dataLen = n - padding;
  // Sextets are below 64 and the mark for any other byte is 0xFF, so one OR
  // over the lot tells whether all were in the alphabet, without a branch.
  // Eight characters per load: loads, not lookups, bound the simple loop.
  unsigned char low = 0;
  unsigned char high = 0;
  std::size_t i = 0;
  for (; i + 8 <= dataLen; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    low |= kDecodeMap[w & 0xFF] | kDecodeMap[w >> 8 & 0xFF] | kDecodeMap[w >> 16 & 0xFF] |
           kDecodeMap[w >> 24 & 0xFF];
    high |= kDecodeMap[w >> 32 & 0xFF] | kDecodeMap[w >> 40 & 0xFF] | kDecodeMap[w >> 48 & 0xFF] |
            kDecodeMap[w >> 56];
  }
  for (; i < dataLen; ++i) low |= kDecodeMap[in[i]];
  if ((low | high) >= 64) return false;
  // One "=" leaves the last 2 bits of the last sextet over, two leave 4.
  const unsigned char leftover = padding == 0 ? 0 : padding == 1 ? 0x03 : 0x0F;
  return (kDecodeMap[in[dataLen - 1]] & leftover) == 0;
}

void Base64Encoder::update(std::string_view bytes, std::string& out) {
  const unsigned char* in = bytesOf(bytes);
  std::size_t n = bytes.size();
  if (pendingLen_ > 0) {
    const std::size_t take = std::min(3 - pendingLen_, n);
    std::copy_n(in, take, pending_ + pendingLen_);
    pendingLen_ += take;
    in += take;
    n -= take;
    if (pendingLen_ < 3) return;
    encodeGroups(pending_, 3, out);
    pendingLen_ = 0;
  }
  const std::size_t whole = n - n % 3;
  encodeGroups(in, whole, out);
  std::copy_n(in + whole, n - whole, pending_);
  pendingLen_ = n - whole;
}

void Base64Encoder::finish(std::string& out) {
  encodeTail(pending_, pendingLen_, out);
  pendingLen_ = 0;
}

}  // namespace zemlo::platform
