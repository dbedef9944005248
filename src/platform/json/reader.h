#pragma once
// JSON read with Go's encoding/json rules, for peers that were written
// against them: strings unquoted with invalid UTF-8 and lone surrogates
// replaced by U+FFFD, numbers handed back as their raw text, nesting walked
// with an explicit stack. Error texts name no offsets or numbers.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/values.h"

namespace zemlo::platform {

// A reader over one text, consumed from the front; the first failure sticks.
class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  const std::optional<Error>& error() const { return err_; }
  bool failed() const { return err_.has_value(); }

  void skipSpace();
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  // Consumes c after optional white space, or fails.
  bool expect(char c, std::string_view context);
  // Fails on the byte at hand (or the end), naming where it was met.
  bool unexpected(std::string_view context);
  bool fail(std::string text);

  // Copies printable ASCII up to the next byte that needs a look of its
  // own, in one append: audio arrives as kilobytes of base64 in one string.
  void copyPlainRun(std::string* out);
  // At the opening quote. out may be null to validate only.
  bool readString(std::string* out);

  // At '-' or a digit; the number's text, checked against JSON's grammar.
  std::optional<std::string_view> readNumber();

  // One value of any kind, nested depth levels deep; out may be null to
  // validate only. Numbers are stored as doubles, as Go decodes them into an
  // interface value.
  bool readValue(nlohmann::json* out, std::size_t depth = 0);

  // At '{': one object's members, in order. For each, readValueOf(key) reads
  // the value (one level deep) and returns false on failure. False on the
  // first failure, which error() then holds.
  template <class ReadValueOf>
  bool readMembers(ReadValueOf&& readValueOf) {
    if (!expect('{', "")) return false;
    skipSpace();
    if (!atEnd() && peek() == '}') return expect('}', "");
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return unexpected("looking for an object key");
      std::string key;
      if (!readString(&key) || !expect(':', "after an object key") || !readValueOf(key)) {
        return false;
      }
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() == '}') return expect('}', "");
      if (!expect(',', "after an object member")) return false;
    }
  }

  // From here on a value checked without out fails where building it would
  // (nesting past the tree's limit, a number no double holds).
  void checkAsIfBuilding() { asIfBuilding_ = true; }

 private:
  bool digits();
  bool readLiteral(std::string_view word);
  bool readScalar(nlohmann::json* slot);
  // At the backslash.
  bool readEscape(std::string* out);
  std::optional<char32_t> readHex4();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;
  bool asIfBuilding_ = false;
};

// Decodes one upstream event into an object; numbers become doubles. null
// gives an empty object; any other non-object value, a syntax error, text
// after the value or nesting deeper than 128 levels fails.
Result<nlohmann::json> parseJSONMap(std::string_view raw);

// The string members of an upstream event that one caller needs, without
// the whole object: for each key, what getString would give on
// parseJSONMap's result (the later of repeated keys wins, a member of
// another kind reads as empty); nullopt where parseJSONMap fails.
std::optional<std::vector<std::string>> pickStringMembers(
    std::string_view raw, std::initializer_list<std::string_view> keys);

}  // namespace zemlo::platform
