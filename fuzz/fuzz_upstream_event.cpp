// Upstream events: parseJSONMap, getString, extractDashError and
// classifyDashEventError on whatever the cloud (or something posing as it)
// sends. Checks: the members picked without the object agree with it;
// agreement with a strict parser where Go's rules agree with
// one, numbers as doubles, a wire round trip, set-up parse failures classed
// as handshake failures, error messages never empty and codes from the
// closed set, independent of ASCII letter case.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "check.h"
#include "platform/json/wire_json.h"
#include "stream/errors.h"
#include "stream/messages.h"

using nlohmann::json;
namespace fz = zemlo::fuzz;
namespace st = zemlo::stream;
namespace wire = zemlo::contract;

namespace {

constexpr std::size_t kTreeDepthLimit = 128;

std::size_t depthOf(const json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

// Upstream numbers all become doubles.
json asDoubles(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, child] : v.items()) out[k] = asDoubles(child);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& child : v) out.push_back(asDoubles(child));
    return out;
  }
  return v;
}

bool allTextValid(const json& v) {
  if (v.is_string()) return fz::isValidUtf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (!fz::isValidUtf8(k) || !allTextValid(child)) return false;
    }
  }
  if (v.is_array()) {
    for (const auto& child : v) {
      if (!allTextValid(child)) return false;
    }
  }
  return true;
}

void compareWithStrictParser(std::string_view in, const zemlo::Result<json>& got) {
  if (!fz::isValidUtf8(in) || fz::hasSurrogateEscape(in) || fz::startsWithBom(in) ||
      fz::hasNul(in)) {
    return;  // where Go's rules and a strict parser part (see fuzz_client_msg.cpp)
  }
  const json strict = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (strict.is_discarded()) {
    FUZZ_CHECK(!got.ok(), "accepted what a strict parser refuses: " + fz::shown(in));
    return;
  }
  if (depthOf(strict) > kTreeDepthLimit) {
    FUZZ_CHECK(!got.ok(), "nesting past the limit accepted: " + fz::shown(in));
    return;
  }
  const bool wanted = strict.is_object() || strict.is_null();
  FUZZ_CHECK(got.ok() == wanted,
             (got.ok() ? std::string("accepted") : got.error().text()) + " on " + fz::shown(in));
  if (!got.ok()) return;
  const json want = strict.is_null() ? json::object() : asDoubles(strict);
  FUZZ_CHECK(*got == want, got->dump() + " differs from " + want.dump());
}

void checkEvent(const json& event) {
  FUZZ_CHECK(event.is_object(), event.dump());
  FUZZ_CHECK(allTextValid(event), "invalid UTF-8 in " + zemlo::platform::toWire(event));

  const std::string wire = zemlo::platform::toWire(event);
  const auto again = st::parseJSONMap(wire);
  FUZZ_CHECK(again.ok(), "wire form refused: " + again.error().text() + " on " + fz::shown(wire));
  FUZZ_CHECK(*again == event, wire + " came back as " + again->dump());

  for (const auto& [key, value] : event.items()) {
    const std::string want = value.is_string() ? value.get<std::string>() : "";
    FUZZ_CHECK(st::getString(event, key) == want, "getString of " + fz::shown(key));
  }

  const std::string message = st::extractDashError(event);
  FUZZ_CHECK(!message.empty(), "empty error message for " + wire);
  // The message is some text of the event, or the fixed fallback.
  const json* error = event.contains("error") ? &event["error"] : nullptr;
  const bool fromEvent = message == "unknown error" || message == st::getString(event, "message") ||
                         (error && error->is_string() && message == error->get<std::string>()) ||
                         (error && (message == st::getString(*error, "message") ||
                                    message == st::getString(*error, "code")));
  FUZZ_CHECK(fromEvent, "message " + fz::shown(message) + " not found in " + wire);
}

void checkClassification(std::string_view message) {
  static constexpr std::array kCodes = {wire::kCodeASREmptyAudio, wire::kCodeAuthInvalid,
                                        wire::kCodeAuthQuota, wire::kCodeRateLimit,
                                        wire::kCodeASRUpstreamError};
  const std::string code = st::classifyDashEventError(message);
  FUZZ_CHECK(std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end(), "code " + code);
  FUZZ_CHECK(st::classifyDashEventError(fz::asciiUpper(message)) == code,
             "letter case changed the code " + code + " of " + fz::shown(message));
}

}  // namespace

// The members picked without the whole object are what the object gives.
void comparePicked(std::string_view in, const zemlo::Result<json>& whole) {
  const auto picked =
      zemlo::platform::pickStringMembers(in, {"type", "text", "stash", "transcript"});
  FUZZ_CHECK(picked.has_value() == whole.ok(), "picked and parsed disagree on " + fz::shown(in));
  if (!picked) return;
  const std::array<std::string_view, 4> keys = {"type", "text", "stash", "transcript"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FUZZ_CHECK((*picked)[i] == zemlo::platform::getString(*whole, keys[i]),
               std::string(keys[i]) + " picked differently from " + fz::shown(in));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fz::asText(data, size);
  const auto got = st::parseJSONMap(in);
  compareWithStrictParser(in, got);
  comparePicked(in, got);
  checkClassification(in);
  if (!got.ok()) {
    // Set-up reports these; they must land in the handshake class.
    const zemlo::Error wrapped = got.error().wrap("parse handshake event");
    const std::string code = st::classifyBridgeErr(wrapped, st::Step::cloudSetup);
    FUZZ_CHECK(code == wire::kCodeUpstreamHandshake, wrapped.text());
    return 0;
  }
  checkEvent(*got);
  checkClassification(st::extractDashError(*got));
  return 0;
}
