// The JSON wire writer on arbitrary strings, as values and as keys. Checks:
// the output is one line of valid UTF-8 without raw "<", ">", "&", U+2028,
// U+2029 or control bytes; a strict parser reads back the same text, where
// the input was invalid UTF-8 with replacement characters in place of the
// bad bytes and nothing else changed. A string written directly is what the
// writer makes of it as a value.
#include <nlohmann/json.hpp>

#include "check.h"
#include "platform/json/wire_json.h"

using nlohmann::json;
using nlohmann::ordered_json;
namespace fz = zemlo::fuzz;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Runes {
  std::string kept;              // the well-formed sequences other than U+FFFD
  std::size_t replacements = 0;  // U+FFFD present
  std::size_t badBytes = 0;      // bytes of no well-formed sequence
};

Runes runesOf(std::string_view s) {
  Runes r;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = fz::utf8SequenceAt(s, i);
    if (len == 0) {
      ++r.badBytes;
      ++i;
      continue;
    }
    if (s.substr(i, len) == kReplacement) {
      ++r.replacements;
    } else {
      r.kept.append(s.substr(i, len));
    }
    i += len;
  }
  return r;
}

void checkWireText(const std::string& wire) {
  FUZZ_CHECK(fz::isValidUtf8(wire), "invalid UTF-8 written: " + fz::shown(wire));
  for (char c : wire) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte in " + fz::shown(wire));
  }
  FUZZ_CHECK(wire.find("\xE2\x80\xA8") == std::string::npos &&
                 wire.find("\xE2\x80\xA9") == std::string::npos,
             "raw line separator in " + fz::shown(wire));
}

// The text read back must be the input, bad bytes aside.
void checkSameText(std::string_view in, const std::string& back) {
  if (fz::isValidUtf8(in)) {
    FUZZ_CHECK(back == in, fz::shown(in) + " came back as " + fz::shown(back));
    return;
  }
  const Runes want = runesOf(in);
  const Runes got = runesOf(back);
  FUZZ_CHECK(got.badBytes == 0 && got.kept == want.kept,
             fz::shown(in) + " came back as " + fz::shown(back));
  FUZZ_CHECK(
      got.replacements > want.replacements && got.replacements <= want.replacements + want.badBytes,
      std::to_string(want.badBytes) + " bad bytes gave " +
          std::to_string(got.replacements - want.replacements) + " replacements");
}

template <class Json>
void checkValue(std::string_view in, const Json& value) {
  const std::string wire = zemlo::platform::toWire(value);
  checkWireText(wire);
  FUZZ_CHECK(zemlo::platform::toWireLine(value) == wire + "\n", "line form of " + fz::shown(wire));
  const json back = json::parse(wire, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded(), "unparsable: " + fz::shown(wire));
  if (back.is_string()) {
    checkSameText(in, back.get<std::string>());
    return;
  }
  FUZZ_CHECK(back.is_object() && back.size() == 1, fz::shown(wire));
  checkSameText(in, back.begin().key());
  checkSameText(in, back.begin().value().template get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fz::asText(data, size));
  checkValue(text, json(text));
  checkValue(text, json{{text, text}});
  ordered_json record;
  record[text] = text;
  checkValue(text, record);
  std::string appended = "x";
  zemlo::platform::appendWireString(appended, text);
  FUZZ_CHECK(appended == "x" + zemlo::platform::toWire(json(text)),
             "string written directly as " + fz::shown(appended));
  return 0;
}
