#pragma once
// Small typed getters over decoded JSON values, and the words error texts
// use for a value's kind.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zemlo::platform {

// The string member of key, unchanged; "" when absent, not a string, or the
// value is no object.
std::string getString(const nlohmann::json& object, std::string_view key);

// A member found as Go's decoder finds a field: the exact key, else a key
// that differs only in ASCII case. Null counts as absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// "an object", "an array", "a string", "a boolean", "a number", "null".
std::string jsonKind(const nlohmann::json& value);
// The same for a value not yet decoded, by its first byte.
std::string jsonKindOf(char first);
// "object", "array", "string", "bool" or "number", as Go's decoder names the
// kind it could not store.
std::string goKindName(const nlohmann::json& value);

}  // namespace zemlo::platform
