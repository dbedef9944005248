// Client messages arrive from any local program that reaches the stream
// endpoint. Checks: decoding never fails on valid JSON for a reason other
// than a field's type, never succeeds on text a strict parser refuses (Go's
// leniencies aside), yields valid UTF-8, and a decoded record written out
// again decodes to the same fields.
#include <nlohmann/json.hpp>

#include "check.h"
#include "platform/json/wire_json.h"
#include "stream/messages.h"

using zemlo::stream::ClientMessage;
using zemlo::stream::decodeClientMsg;
namespace fz = zemlo::fuzz;

namespace {

bool isTypeError(const std::string& text) {
  return text.starts_with("expected an object, got ") || text.find(": expected ") != std::string::npos;
}

std::string describe(const ClientMessage& m) {
  return "type=" + fz::shown(m.type) + " model=" + fz::shown(m.model) +
         " sample_rate=" + std::to_string(m.sampleRate) + " format=" + fz::shown(m.format) +
         " data=" + fz::shown(m.data);
}

bool sameFields(const ClientMessage& a, const ClientMessage& b) {
  return a.type == b.type && a.model == b.model && a.sampleRate == b.sampleRate &&
         a.format == b.format && a.data == b.data;
}

nlohmann::ordered_json encode(const ClientMessage& m) {
  nlohmann::ordered_json j;
  j["type"] = m.type;
  j["model"] = m.model;
  j["sample_rate"] = m.sampleRate;
  j["format"] = m.format;
  j["data"] = m.data;
  return j;
}

// The same decision as a strict RFC 8259 parser wherever Go's decoder
// agrees with one: valid UTF-8, no surrogate escapes, no byte order mark
// (nlohmann skips one), no NUL byte (nlohmann's end of input), nesting
// well inside Go's limit.
void compareWithStrictParser(std::string_view in, const zemlo::Result<ClientMessage>& got) {
  if (!fz::isValidUtf8(in) || fz::hasSurrogateEscape(in) || fz::startsWithBom(in) ||
      fz::hasNul(in) || in.size() >= 10000) {
    return;
  }
  bool strictOk = true;
  try {
    (void)nlohmann::json::parse(in);
  } catch (const nlohmann::json::out_of_range&) {
    return;  // a number past double's range: Go only checks its syntax here
  } catch (const nlohmann::json::parse_error&) {
    strictOk = false;
  }
  const bool syntaxOk = got.ok() || isTypeError(got.error().text());
  FUZZ_CHECK(syntaxOk == strictOk,
             (got.ok() ? std::string("decoded") : got.error().text()) + " on " + fz::shown(in));
}

void checkRoundTrip(const ClientMessage& m) {
  for (const std::string* field : {&m.type, &m.model, &m.format, &m.data}) {
    FUZZ_CHECK(fz::isValidUtf8(*field), "invalid UTF-8 in a decoded field: " + describe(m));
  }
  const auto j = encode(m);
  // Strict dump: the fields are valid UTF-8, so it must not throw.
  for (const std::string& text : {j.dump(), zemlo::platform::toWire(j), j.dump(2)}) {
    const auto again = decodeClientMsg(text);
    FUZZ_CHECK(again.ok(), "re-encoded record refused: " + again.error().text() + " on " +
                               fz::shown(text));
    FUZZ_CHECK(sameFields(m, *again), describe(m) + " came back as " + describe(*again));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fz::asText(data, size);
  const auto got = decodeClientMsg(in);
  compareWithStrictParser(in, got);
  if (!got.ok()) {
    FUZZ_CHECK(!got.error().text().empty(), "empty error text");
    return 0;
  }
  checkRoundTrip(*got);
  return 0;
}
