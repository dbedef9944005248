#pragma once
// What the client is told about a failure: the human-readable text of an
// upstream error event and the short error code of any failure.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "contract.h"
#include "platform/error.h"

namespace zemlo::stream {

// What the session was doing when a failure happened. It gives the code of
// a failure whose kind says nothing more specific.
enum class Step {
  connect,     // opening the upstream connection: "upstream_connect"
  cloudSetup,  // waiting for the cloud to set the session up: "upstream_handshake"
  relay,       // writing set-up messages, or relaying: "bridge_internal"
};

// A failure and the step it happened in.
struct SessionFailure {
  Error error;
  Step step;
};

// The message of an upstream "error" event; never empty.
std::string extractDashError(const nlohmann::json& event);

// The code of an upstream error event's message during the session; never empty.
std::string classifyDashEventError(std::string_view message);

// The code of a bridge-side failure: from its kind, or from the cloud's own
// words where the cloud said what went wrong, else from the step.
std::string classifyBridgeErr(const Error& err, Step step);
std::string classifyBridgeErr(const SessionFailure& failure);

}  // namespace zemlo::stream
