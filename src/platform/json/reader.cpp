/*
 * Walks JSON text from front to back at pos_, either building an nlohmann tree or, given a null
 * target, only checking the syntax. On success a reading method leaves pos_ just past what it
 * took; on failure it records an error through fail() and returns false or nullopt, which its
 * callers pass up. readValue() tracks open containers on its own stack and leaves other values to
 * readScalar(). parseJSONMap() builds a whole object, while pickStringMembers() keeps a few
 * strings and has to accept and refuse the same texts.
 */
#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/text/text.h"

namespace zemlo::platform {
using nlohmann::json;

namespace {

// Go's nesting limit, kept where a value is only checked.
constexpr std::size_t kMaxDepth = 10000;
// Where a tree is built: upstream events nest a few levels, and nlohmann
// copies, compares and prints trees recursively, so a deep one could
// overflow a thread's stack later on.
constexpr std::size_t kMaxTreeDepth = 128;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// ASCII that stands for itself inside a JSON string.
bool isPlainStringByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
}

// Error texts name the byte met, never an offset: they reach the client and
// the log, where a position in someone else's message helps nobody.
std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x80) return "a non-ASCII byte";
  if (b < 0x20 || b == 0x7F) return "a control character";
  if (c == '\'') return "character '\\''";
  return std::string("character '") + c + "'";
}

}  // namespace

void JsonReader::skipSpace() {
  while (pos_ < in_.size() && isJsonSpace(in_[pos_])) ++pos_;
}

bool JsonReader::expect(char c, std::string_view context) {
  skipSpace();
  if (atEnd()) return fail("unexpected end of input");
  if (in_[pos_] != c) return unexpected(context);
  ++pos_;
  return true;
}

bool JsonReader::unexpected(std::string_view context) {
  if (atEnd()) return fail("unexpected end of input");
  return fail("invalid " + describe(in_[pos_]) + " " + std::string(context));
}

// Returns false in every case, so a caller can record the failure and give up in one statement.
bool JsonReader::fail(std::string text) {
  if (!err_) err_ = Error(std::move(text));
  return false;
}

void JsonReader::copyPlainRun(std::string* out) {
  const std::size_t start = pos_;
  while (pos_ < in_.size() && isPlainStringByte(in_[pos_])) ++pos_;
  if (out) out->append(in_.data() + start, pos_ - start);
}

bool JsonReader::readString(std::string* out) {
  ++pos_;
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return fail("invalid control character in a string");
    if (c == '\\') {
      if (!readEscape(out)) return false;
      continue;
    }
    if (b < 0x80) {
      // The byte is neither a quote, a backslash, a control character nor non-ASCII here, so the
      // run takes at least one byte and the loop moves on.
      copyPlainRun(out);
      continue;
    }
    std::size_t len = 0;
    const char32_t r = platform::decodeRune(in_, pos_, len);
    if (out) {
      // A length of 1 tells a malformed byte from a U+FFFD really present in the text, which is
      // three bytes long and copied unchanged.
      if (r == 0xFFFD && len == 1) {
        platform::appendRune(*out, r);
      } else {
        out->append(in_.substr(pos_, len));
      }
    }
    pos_ += len;
  }
  return fail("unexpected end of input in a string");
}

std::optional<std::string_view> JsonReader::readNumber() {
  const std::size_t start = pos_;
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size() || !isDigit(in_[pos_])) {
    unexpected("in a number");
    return std::nullopt;
  }
  // A leading zero ends the integer part. Of "01" only "0" is taken, and the "1" is left for the
  // caller to refuse as text after the value.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digits()) return std::nullopt;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return std::nullopt;
  }
  // A view into the input, valid only as long as the text the reader was given.
  return in_.substr(start, pos_ - start);
}

bool JsonReader::readValue(json* out, std::size_t depth) {
  struct Frame {
    json* node;
    bool object;
  };
  // The open containers, outermost first; node is null when only checking. The pointers into the
  // tree stay valid because a container gets its next member only after the frames of those nested
  // in it are popped.
  std::vector<Frame> stack;
  json* slot = out;
  for (;;) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    const char c = peek();
    bool opened = false;
    if (c == '{' || c == '[') {
      ++pos_;
      // Checking alone needs no tree and may go deeper, unless it has to fail where building
      // would. The test runs before the push: at depth 0 with a limit of 128, the 128th nested
      // container finds 127 frames and passes, and the 129th finds 128 and fails.
      const std::size_t limit = out || asIfBuilding_ ? kMaxTreeDepth : kMaxDepth;
      if (depth + stack.size() >= limit) return fail("nesting too deep");
      if (slot) *slot = c == '{' ? json::object() : json::array();
      stack.push_back({slot, c == '{'});
      opened = true;
    } else if (!readScalar(slot)) {
      return false;
    }

    // Find the slot of the next value, closing containers on the way.
    bool first = opened;
    // Each turn closes one container and looks again, or sets slot and returns to the outer loop
    // for the next value. In "[[1],2]", after the 1 the "]" pops the inner frame, then the comma
    // is read for the outer array and slot becomes its new last element.
    for (;;) {
      if (stack.empty()) return true;
      const Frame top = stack.back();
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      const char close = top.object ? '}' : ']';
      if (peek() == close) {
        ++pos_;
        stack.pop_back();
        // The container just closed is itself a member of the one around it, so a comma or another
        // closing bracket must follow.
        first = false;
        continue;
      }
      if (!first) {
        if (peek() != ',') {
          return unexpected(top.object ? "after an object member" : "after an array element");
        }
        // A closing bracket is not looked for again after the comma, so "[1,]" fails when
        // readScalar() meets the "]", and "{"a":1,}" fails at the key check below.
        ++pos_;
      }
      if (top.object) {
        std::string key;
        skipSpace();
        if (atEnd() || peek() != '"') return unexpected("looking for an object key");
        if (!readString(top.node ? &key : nullptr)) return false;
        if (!expect(':', "after an object key")) return false;
        slot = top.node ? &(*top.node)[key] : nullptr;  // a repeated key: the later wins
      } else {
        // Appends a null as a placeholder, so that the value about to be read has a place to be
        // written to.
        if (top.node) top.node->push_back(nullptr);
        slot = top.node ? &top.node->back() : nullptr;
      }
      break;
    }
  }
}

// Needs at least one digit, which is what refuses "1." and "1e+".
bool JsonReader::digits() {
  if (pos_ >= in_.size() || !isDigit(in_[pos_])) return unexpected("in a number");
  while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  return true;
}

// Stops after the word without looking further: in "nullx" the "x" is left for the caller to
// refuse.
bool JsonReader::readLiteral(std::string_view word) {
  for (char w : word) {
    if (pos_ >= in_.size() || in_[pos_] != w) return unexpected("in a literal");
    ++pos_;
  }
  return true;
}

bool JsonReader::readScalar(json* slot) {
  const char c = peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!readString(slot ? &s : nullptr)) return false;
      if (slot) *slot = std::move(s);
      return true;
    }
    case 't':
      if (!readLiteral("true")) return false;
      if (slot) *slot = true;
      return true;
    case 'f':
      if (!readLiteral("false")) return false;
      if (slot) *slot = false;
      return true;
    case 'n':
      if (!readLiteral("null")) return false;
      if (slot) *slot = nullptr;
      return true;
    default:
      break;
  }
  if (c != '-' && !isDigit(c)) return unexpected("looking for a value");
  const auto raw = readNumber();
  if (!raw) return false;
  if (slot || asIfBuilding_) {
    // strtod reads the C locale's decimal point; zemlo never changes the locale.
    const std::string text(*raw);
    const double v = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused: "1e999" becomes infinity and fails, while "1e-999" is too small
    // for a double, becomes 0 and passes.
    if (std::isinf(v)) return fail("number out of range");
    if (slot) *slot = v;
  }
  return true;
}

bool JsonReader::readEscape(std::string* out) {
  ++pos_;
  if (pos_ >= in_.size()) return fail("unexpected end of input in a string");
  const char e = in_[pos_++];
  // Stays 0 only for a "u" escape, which is read further down; none of the short escapes stands
  // for a zero byte.
  char plain = 0;
  switch (e) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      // Steps back onto the byte after the backslash, so that the error names that one and not its
      // successor.
      --pos_;
      return unexpected("in a string escape");
  }
  if (plain != 0) {
    if (out) *out += plain;
    return true;
  }
  const auto unit = readHex4();
  if (!unit) return false;
  char32_t r = *unit;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // A valid pair joins; anything else is U+FFFD and the next escape
    // stands on its own, as in Go.
    r = 0xFFFD;
    if (*unit < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      const auto low = readHex4();
      if (!low) return false;
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        r = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        // Back to the second backslash, so readString() reads that escape afresh: D83D followed by
        // 0041 gives U+FFFD and then "A".
        pos_ = save;
      }
    }
  }
  if (out) platform::appendRune(*out, r);
  return true;
}

std::optional<char32_t> JsonReader::readHex4() {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = pos_ < in_.size() ? platform::hexValue(in_[pos_]) : -1;
    if (h < 0) {
      unexpected("in a string escape");
      return std::nullopt;
    }
    v = (v << 4) | static_cast<char32_t>(h);
    ++pos_;
  }
  return v;
}

Result<nlohmann::json> parseJSONMap(std::string_view raw) {
  JsonReader r(raw);
  r.skipSpace();
  if (r.atEnd()) return Error("unexpected end of input");
  // Kept for the error text below, as the reader has moved past this byte by the time the value's
  // kind is known.
  const char first = r.peek();
  json value;
  if (!r.readValue(&value)) return *r.error();
  r.skipSpace();
  if (!r.atEnd()) {
    r.unexpected("after the value");
    return *r.error();
  }
  if (value.is_null()) return json::object();
  if (!value.is_object()) return Error("expected an object, got " + jsonKindOf(first));
  return value;
}

// The results stand in the order of keys, and a key the object lacks gives an empty string.
std::optional<std::vector<std::string>> pickStringMembers(
    std::string_view raw, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> picked(keys.size());
  JsonReader r(raw);
  // Without this, a deeply nested or out-of-range value under an unwanted key would pass here
  // though parseJSONMap() refuses the text.
  r.checkAsIfBuilding();
  r.skipSpace();
  if (r.atEnd()) return std::nullopt;
  if (r.peek() != '{') {
    // null is an empty object; anything else is no object at all.
    if (r.peek() != 'n' || !r.readValue(nullptr)) return std::nullopt;
  } else {
    const bool read = r.readMembers([&](const std::string& key) {
      const auto wanted = std::find(keys.begin(), keys.end(), key);
      // Depth 1 counts the object that readMembers() is walking, so the nesting limit falls at the
      // same level as in parseJSONMap().
      if (wanted == keys.end()) return r.readValue(nullptr, 1);
      std::string& field = picked[static_cast<std::size_t>(wanted - keys.begin())];
      // Cleared before the kind is known, so {"a":"x","a":1} gives an empty string for "a", not
      // "x".
      field.clear();  // a later member of the same name replaces an earlier one
      r.skipSpace();
      if (!r.atEnd() && r.peek() == '"') return r.readString(&field);
      return r.readValue(nullptr, 1);
    });
    if (!read) return std::nullopt;
  }
  r.skipSpace();
  if (!r.atEnd()) return std::nullopt;
  return picked;
}

}  // namespace zemlo::platform
