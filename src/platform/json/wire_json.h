#pragma once
// The JSON wire form: compact, map keys in byte order, records in field
// order (ordered_json), "<" ">" "&" U+2028 U+2029 escaped as \uXXXX, invalid
// UTF-8 replaced by U+FFFD. Never throws on a client's bytes.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zemlo::platform {

std::string toWire(const nlohmann::json& value);
std::string toWire(const nlohmann::ordered_json& value);

// The same with the one trailing line feed that replies and messages carry.
std::string toWireLine(const nlohmann::json& value);
std::string toWireLine(const nlohmann::ordered_json& value);

// Appends text as a JSON string in the wire form, byte for byte what toWire
// writes for it, without building a JSON value: for messages built per chunk.
void appendWireString(std::string& out, std::string_view text);

}  // namespace zemlo::platform
