#include "platform/json/values.h"

#include "platform/text/text.h"

namespace zemlo::platform {
using nlohmann::json;

std::string getString(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    for (auto i = object.begin(); i != object.end(); ++i) {
      if (equalsAsciiFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string jsonKind(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

std::string jsonKindOf(char first) {
  switch (first) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't': case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

std::string goKindName(const json& value) {
  switch (value.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    default: return "number";
  }
}

}  // namespace zemlo::platform
