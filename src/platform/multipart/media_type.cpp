/*
 * Parses header values such as "form-data; name=x" into a MediaType and takes the multipart
 * boundary from one. parseMediaType checks the base value, then walks the parameters with helpers
 * that shorten a shared view as they consume it. Plain parameters and RFC 2231 pieces are gathered
 * in separate maps, and the pieces are decoded and merged into the plain ones at the end.
 * formBoundary then accepts only a well-formed multipart/form-data value with a boundary of
 * allowed length.
 */
#include "platform/multipart/media_type.h"

#include <map>

#include "platform/text/gotext.h"
#include "platform/text/text.h"

namespace zemlo::platform::multipart {
namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

}  // namespace

// The range is 0x21 to 0x7e, so blanks, control characters and non-ASCII bytes are refused whether
// or not char is signed.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

namespace {


// Takes the longest run of token characters off the front of v; an empty result leaves v
// unchanged.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. A backslash escapes only a special character;
// before anything else it is a literal one (full Windows paths as some
// browsers send them). none when there is no value.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view token = consumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // v advances only once the closing quote is found, so a failure leaves it where it was.
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // A doubled backslash gives one and an escaped quote does not end the value, while the
    // backslash in C:\tmp stays because t is not special.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// RFC 2231: charset'language'percent-encoded, UTF-8 and US-ASCII only.
std::optional<std::string> decode2231(std::string_view v) {
  // In utf-8'en'abc the charset is utf-8, the language en is ignored and abc goes to
  // percentDecode.
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(second + 1));
}

}  // namespace

// --- media types ------------------------------------------------------------

std::optional<std::string> MediaType::param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return std::nullopt;
}

MediaType parseMediaType(std::string_view text) {
  MediaType out;
  const auto semi = text.find(';');
  std::string_view base = trimBlanks(text.substr(0, semi));
  {
    std::string_view rest = base;
    std::string_view major = consumeToken(rest);
    // A single token such as form-data passes, and so does a/b; "a/", "/b" and "a/b/c" fail and
    // return an empty value.
    bool valid = !major.empty();
    if (valid && !rest.empty()) {
      valid = rest.front() == '/';
      rest.remove_prefix(1);
      valid = valid && !consumeToken(rest).empty() && rest.empty();
    }
    if (!valid) {
      out.paramsValid = false;
      return out;
    }
    out.value = toLowerAscii(base);
  }
  if (semi == std::string_view::npos) return out;

  std::map<std::string, std::string> plain;
  std::map<std::string, std::map<std::string, std::string>> pieces;  // base name -> "name*..." -> value
  std::string_view v = text.substr(semi);
  auto invalid = [&out] {
    out.paramsValid = false;
    out.params.clear();
    return out;
  };
  for (;;) {
    v = trimLeftAsciiSpace(v);
    if (v.empty()) break;
    // Kept from the semicolon on, because v has moved by the time a failed parameter is examined.
    std::string_view start = v;
    std::optional<std::string> value;
    std::string key;
    if (v.front() == ';') {
      v.remove_prefix(1);
      v = trimLeftAsciiSpace(v);
      key = toLowerAscii(consumeToken(v));
      v = trimLeftAsciiSpace(v);
      if (!key.empty() && !v.empty() && v.front() == '=') {
        v.remove_prefix(1);
        v = trimLeftAsciiSpace(v);
        value = consumeValue(v);
      }
    }
    if (!value) {
      // "form-data; " ends here normally, whereas "form-data; name" has text after the semicolon
      // and invalidates the list.
      if (trimBlanks(start) == ";") break;  // a trailing semicolon
      return invalid();
    }
    // filename*0 is filed under pieces["filename"] with its full key, so it does not clash with a
    // plain filename; only the same full key twice is a duplicate.
    auto star = key.find('*');
    auto& into = star == std::string::npos ? plain : pieces[key.substr(0, star)];
    if (!into.emplace(key, std::move(*value)).second) return invalid();  // duplicate
  }
  for (auto& [name, parts] : pieces) {
    // The unnumbered name* form wins over numbered pieces and replaces a plain parameter of that
    // name; if it can't be decoded, the plain one stays.
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto decoded = decode2231(single->second)) plain[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces join in numeric order up to the first gap: with *0, *1 and *3 present, *3 is left
    // out. Without a piece 0 nothing is joined and a plain value survives.
    for (int n = 0;; ++n) {
      const std::string simple = name + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      any = true;
      // Only piece 0 carries the charset and language prefix; later ones are just percent-encoded.
      auto decoded = n == 0 ? decode2231(it->second) : percentDecode(it->second);
      if (decoded) joined += *decoded;
    }
    if (any) plain[name] = std::move(joined);
  }
  // Copied from a map, so params are sorted by key and not in header order.
  out.params.assign(plain.begin(), plain.end());
  return out;
}

Result<std::string> formBoundary(std::string_view contentType) {
  MediaType type = parseMediaType(contentType);
  // paramsValid is tested too because a malformed list still leaves the value set, and would
  // otherwise be reported as a missing boundary.
  if (!type.paramsValid || type.value != "multipart/form-data") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  auto boundary = type.param("boundary");
  if (!boundary) return Error("no multipart boundary param in Content-Type");
  // Both ends are checked before a Parser is built: 256 characters pass, 0 and 257 do not.
  if (boundary->empty() || boundary->size() > kMaxBoundary) {
    return Error("invalid multipart boundary " + quote(*boundary) + " (1 to " +
                 std::to_string(kMaxBoundary) + " characters)");
  }
  return *boundary;
}

}  // namespace zemlo::platform::multipart
