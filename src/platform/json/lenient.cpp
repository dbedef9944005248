/*
 * Repairs the text into valid UTF-8 first, since nlohmann's parser rejects malformed bytes, then
 * parses either the whole of it or just the first value. Parser exceptions are turned into an
 * Error here.
 */
#include "platform/json/lenient.h"

#include <sstream>

#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

using nlohmann::json;

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t r = decodeRune(text, i, len);
    // A length of 1 marks a bad byte. A genuine U+FFFD takes three bytes in UTF-8 and is copied as
    // it stands.
    if (r == 0xFFFD && len == 1) {
      appendRune(out, r);
    } else {
      out.append(text.substr(i, len));
    }
  }
  return out;
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string untagged(const json::exception& e) {
  std::string_view text = e.what();
  auto tagEnd = text.find("] ");
  if (text.starts_with("[json.exception.") && tagEnd != std::string_view::npos) {
    text.remove_prefix(tagEnd + 2);
  }
  return std::string(text);
}

}  // namespace

Result<json> parseJsonValue(std::string_view text, Trailing trailing) {
  try {
    // json::parse() requires the text to end after the value, apart from white space.
    if (trailing == Trailing::kReject) return json::parse(validUtf8(text));
    // The stream form stops after the first value.
    std::istringstream in(validUtf8(text));
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    return Error(untagged(e));
  }
}

}  // namespace zemlo::platform
