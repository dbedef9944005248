/*
 * Looks up members of decoded JSON and names a value's kind for error texts. The lookups report
 * absence as an empty string or a null pointer, not as an error. The wordings come from one table,
 * kindWords, reached by a decoded value's type or, through typeStartingWith, by the first byte of
 * raw text.
 */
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
  // An exact key wins even when its value is null: in {"a":null,"A":1}, the key "a" gives nullptr,
  // not 1.
  auto it = object.find(key);
  if (it == object.end()) {
    for (auto i = object.begin(); i != object.end(); ++i) {
      if (equalsAsciiFold(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  // The pointer leads into object, so it is good only while object lives and is not changed.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

namespace {

struct KindWords {
  std::string_view withArticle;  // as error texts of zemlo's own say it
  std::string_view goName;       // as Go's decoder says it
};

KindWords kindWords(json::value_t type) {
  switch (type) {
    case json::value_t::object: return {"an object", "object"};
    case json::value_t::array: return {"an array", "array"};
    case json::value_t::string: return {"a string", "string"};
    case json::value_t::boolean: return {"a boolean", "bool"};
    case json::value_t::null: return {"null", "number"};
    default: return {"a number", "number"};
  }
}

// The type of a JSON text by its first byte.
json::value_t typeStartingWith(char first) {
  switch (first) {
    case '{': return json::value_t::object;
    case '[': return json::value_t::array;
    case '"': return json::value_t::string;
    case 't': case 'f': return json::value_t::boolean;
    case 'n': return json::value_t::null;
    // Digits and "-" land here, and so does a byte that starts no JSON value.
    default: return json::value_t::number_float;
  }
}

}  // namespace

std::string jsonKind(const json& value) { return std::string(kindWords(value.type()).withArticle); }

std::string goKindName(const json& value) { return std::string(kindWords(value.type()).goName); }

std::string jsonKindOf(char first) {
  return std::string(kindWords(typeStartingWith(first)).withArticle);
}

}  // namespace zemlo::platform
