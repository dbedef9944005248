/*
 * Decodes the client's JSON messages and encodes the ones sent back. Decoding streams members from
 * a JsonReader straight into a ClientMessage: a syntax error stops it at once, while a wrong type
 * is remembered and returned only after the whole payload has been read. For the other direction,
 * small builders fill just the members a message needs, and the encoder leaves the empty ones out.
 * Event IDs are made here too, from a prefix and the clock.
 */
#include "stream/messages.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "contract.h"
#include "platform/json/reader.h"
#include "platform/json/wire_json.h"
#include "platform/text/text.h"

namespace zemlo::stream {
namespace {

using nlohmann::json;
using platform::JsonReader;

// Longest piece of a client's number quoted back in an error.
constexpr std::size_t kMaxQuoted = 40;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

enum class Field { None, Type, Model, SampleRate, Format, Data };

struct FieldName {
  std::string_view key;
  Field field;
};

constexpr FieldName kFields[] = {
    {"type", Field::Type},     {"model", Field::Model}, {"sample_rate", Field::SampleRate},
    {"format", Field::Format}, {"data", Field::Data},
};

// bytes.EqualFold against an ASCII name: besides ASCII case, the only
// characters whose fold orbit holds an ASCII letter are U+017F (s) and
// U+212A (k).
bool equalFoldAscii(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char lowerN = platform::toLowerAscii(n);
    std::size_t len = 0;
    // The key is walked by code points and the name by bytes, since U+017F and U+212A take more
    // than one byte in the key.
    const char32_t r = platform::decodeRune(key, i, len);
    i += len;
    const char32_t lowerR = (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
    if (lowerR == static_cast<char32_t>(lowerN)) continue;
    if (r == 0x17F && lowerN == 's') continue;
    if (r == 0x212A && lowerN == 'k') continue;
    return false;
  }
  // Bytes left over in the key mean that it is longer than the name, as "types" is for "type".
  return i == key.size();
}

// An exact match is tried first. The names differ even when case is ignored, so the first pass
// only saves the folding and cannot change the result. An unknown key gives None, and readMember
// then skips its value.
Field fieldOf(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.key) return f.field;
  }
  for (const auto& f : kFields) {
    if (equalFoldAscii(key, f.key)) return f.field;
  }
  return Field::None;
}

std::string_view keyOf(Field field) {
  for (const auto& f : kFields) {
    if (f.field == field) return f.key;
  }
  return {};
}

// Null for the fields that hold no string, which sends readMember on to the integer branch.
std::string* stringField(ClientMessage& msg, Field field) {
  switch (field) {
    case Field::Type:
      return &msg.type;
    case Field::Model:
      return &msg.model;
    case Field::Format:
      return &msg.format;
    case Field::Data:
      return &msg.data;
    default:
      return nullptr;
  }
}

std::string quoteNumber(std::string_view raw) {
  if (raw.size() > kMaxQuoted) return "\"" + std::string(raw.substr(0, kMaxQuoted)) + "...\"";
  return "\"" + std::string(raw) + "\"";
}

// Reads one member value into msg. A value of the wrong type is skipped and
// noted in typeErr, so that a later syntax error still takes precedence.
bool readMember(JsonReader& r, ClientMessage& msg, Field field, std::optional<Error>& typeErr) {
  r.skipSpace();
  if (r.atEnd()) return r.fail("unexpected end of input");
  const char c = r.peek();
  // The value of an unknown key is read only to get past it. A null is treated the same way and
  // leaves the field as it was, as if the member were absent.
  if (field == Field::None || c == 'n') return r.readValue(nullptr, 1);
  const std::string key(keyOf(field));
  auto noteTypeError = [&](std::string text) {
    // Only the first type error is kept; later ones do not replace it.
    if (!typeErr) typeErr = Error(key + ": " + std::move(text));
  };

  if (std::string* target = stringField(msg, field)) {
    if (c == '"') {
      // Read into a local first, so a string that breaks off leaves the field unchanged. When a
      // key comes twice, the later string wins.
      std::string value;
      if (!r.readString(&value)) return false;
      *target = std::move(value);
      return true;
    }
    if (!r.readValue(nullptr, 1)) return false;
    noteTypeError("expected a string, got " + platform::jsonKindOf(c));
    return true;
  }

  if (c != '-' && !isDigit(c)) {
    if (!r.readValue(nullptr, 1)) return false;
    noteTypeError("expected an integer, got " + platform::jsonKindOf(c));
    return true;
  }
  const auto raw = r.readNumber();
  if (!raw) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
  // The whole number must be used up and must fit in 64 bits. For "16000.0" the conversion stops
  // at the point with 16000 read, so end falls short and the value is refused; "1e3" fails in the
  // same way, and a number that is too large sets ec.
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    noteTypeError("expected an integer, got " + quoteNumber(*raw));
    return true;
  }
  msg.sampleRate = value;
  return true;
}

}  // namespace

// Syntax errors take precedence over type errors. For {"type":5} followed by a stray x, the type
// error is noted first, but the error about the text after the value is what comes back.
Result<ClientMessage> decodeClientMsg(std::string_view payload) {
  JsonReader r(payload);
  ClientMessage msg;
  std::optional<Error> typeErr;
  r.skipSpace();
  if (r.atEnd()) return Error("unexpected end of input");
  const char first = r.peek();
  if (first == '{') {
    const bool read = r.readMembers(
        [&](const std::string& key) { return readMember(r, msg, fieldOf(key), typeErr); });
    if (!read) return *r.error();
  } else if (!r.readValue(nullptr)) {
    return *r.error();
  } else if (first != 'n') {
    // A top-level null is not an error; it yields a message with its default fields.
    typeErr = Error("expected an object, got " + platform::jsonKindOf(first));
  }
  r.skipSpace();
  if (!r.atEnd()) {
    r.unexpected("after the value");
    return *r.error();
  }
  if (typeErr) return *typeErr;
  return msg;
}

// Written directly, field by field in declaration order: a partial goes to
// the client for nearly every chunk.
std::string encodeBridgeMsg(const BridgeMessage& msg) {
  std::string out;
  // Only a first guess at the size. Escapes or more members can make the string grow, which costs
  // a reallocation and nothing else.
  out.reserve(32 + msg.type.size() + msg.text.size() + msg.error.size() + msg.code.size());
  auto member = [&out](std::string_view name, std::string_view value) {
    out += name;
    platform::appendWireString(out, value);
  };
  // Each name carries its own punctuation, and this one opens the object. The type must therefore
  // come first and is written even when empty; the later members bring their leading comma.
  member("{\"type\":", msg.type);
  if (!msg.text.empty()) member(",\"text\":", msg.text);
  if (msg.sentenceEnd) out += ",\"sentence_end\":true";
  if (!msg.error.empty()) member(",\"error\":", msg.error);
  if (!msg.code.empty()) member(",\"code\":", msg.code);
  out += "}\n";
  return out;
}

// Wall-clock time, which can jump when the system clock is set, so it suits IDs but not deadlines.
std::int64_t unixMillisNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::string newEventID(std::string_view prefix) {
  return newEventIDAt(prefix, unixMillisNow());
}

// Takes the time as an argument, so the result depends on nothing else: "event" and 1700000000000
// give "event_1700000000000".
std::string newEventIDAt(std::string_view prefix, std::int64_t unixMillis) {
  return std::string(prefix) + "_" + std::to_string(unixMillis);
}

BridgeMessage typeOnlyMsg(std::string type) {
  BridgeMessage m;
  m.type = std::move(type);
  return m;
}

BridgeMessage partialMsg(std::string text) {
  BridgeMessage m = typeOnlyMsg(std::string(contract::kTypePartial));
  m.text = std::move(text);
  return m;
}

BridgeMessage finalMsg(std::string text) {
  BridgeMessage m = typeOnlyMsg(std::string(contract::kTypeFinal));
  m.text = std::move(text);
  // Only finals carry the flag; the encoder omits it when false, so other messages have no such
  // member.
  m.sentenceEnd = true;
  return m;
}

// Both arguments are strings, so swapping them would still compile: the text for people comes
// first, the short code second.
BridgeMessage errorMsg(std::string error, std::string code) {
  BridgeMessage m = typeOnlyMsg(std::string(contract::kTypeError));
  m.error = std::move(error);
  m.code = std::move(code);
  return m;
}

}  // namespace zemlo::stream
