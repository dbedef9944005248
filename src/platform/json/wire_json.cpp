#include "platform/json/wire_json.h"

#include <string_view>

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

}  // namespace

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
