#pragma once
// The live stream's wire vocabulary: the client and bridge message records,
// upstream event decoding and event identifiers.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/reader.h"

namespace zemlo::stream {

// A message from the client; only decoded, never written.
struct ClientMessage {
  std::string type{};
  std::string model{};
  std::int64_t sampleRate = 0;
  std::string format{};
  std::string data{};
};

// A message to the client; members go on the wire in this order. Every
// field has an initializer so that designated initializers may leave any out
// without a warning.
struct BridgeMessage {
  std::string type{};
  std::string text{};
  bool sentenceEnd = false;
  std::string error{};
  std::string code{};
};

// Decodes one client message the way Go's encoding/json fills the record:
// one JSON value, an object or null; keys matched exactly, else without
// regard to case (Unicode simple folding); the later of two equal keys wins;
// unknown members ignored; null leaves a field as it is; a value of the
// wrong type fails the whole decode; "sample_rate" only as an integer
// literal within int64. Invalid UTF-8 in strings becomes U+FFFD.
Result<ClientMessage> decodeClientMsg(std::string_view payload);

// The wire line: compact JSON in field order, "type" always, the other
// members only when set, then "\n".
std::string encodeBridgeMsg(const BridgeMessage& msg);

// The messages the bridge sends, filled as the protocol wants them.
BridgeMessage typeOnlyMsg(std::string type);  // "started", "finished"
BridgeMessage partialMsg(std::string text);
BridgeMessage finalMsg(std::string text);
BridgeMessage errorMsg(std::string error, std::string code);

// Upstream events are read with the platform's JSON reader.
using platform::getString;
using platform::parseJSONMap;

// "<prefix>_<Unix time in milliseconds>".
std::string newEventID(std::string_view prefix);
// Wall-clock milliseconds since the Unix epoch, as event identifiers carry them.
std::int64_t unixMillisNow();
std::string newEventIDAt(std::string_view prefix, std::int64_t unixMillis);

}  // namespace zemlo::stream
