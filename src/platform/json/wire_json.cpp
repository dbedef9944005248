#include "platform/json/wire_json.h"

#include <string_view>

#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

// In compact JSON these bytes can only sit inside strings, so rewriting them
// to \uXXXX keeps the text valid and safe to embed in HTML or JavaScript.
std::string escapeForWire(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size() + dumped.size() / 16);
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && dumped.substr(i + 1, 2) == "\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (c == '\xE2' && dumped.substr(i + 1, 2) == "\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class Json>
std::string dumpForWire(const Json& value) {
  return escapeForWire(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The escapes the JSON library writes for valid UTF-8 (control characters
// as lower-case \u00xx), and the wire's own.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {
          out += "\\u2028";
          i += 2;
        } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
          out += "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

void appendWireString(std::string& out, std::string_view text) {
  // Invalid UTF-8 is rare and its replacement has the library's own rules.
  if (!isValidUtf8(text)) {
    out += toWire(nlohmann::json(std::string(text)));
    return;
  }
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

std::string toWire(const nlohmann::json& value) {
  return dumpForWire(value);
}

std::string toWire(const nlohmann::ordered_json& value) {
  return dumpForWire(value);
}

std::string toWireLine(const nlohmann::json& value) {
  return toWire(value) + '\n';
}

std::string toWireLine(const nlohmann::ordered_json& value) {
  return toWire(value) + '\n';
}

}  // namespace zemlo::platform
