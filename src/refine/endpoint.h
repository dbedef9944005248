#pragma once
// "/v1/refine": transcribed text and a style name in, the chat model's
// cleaned-up text out; once the request is valid, always status 200 with
// usable text (the input, flagged, when the model call fails).
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/net/http_server.h"
#include "refine/config.h"
#include "refine/model_call.h"

namespace zemlo::refine {

// Request bodies beyond this size are refused.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

struct RefineRequest {
  std::string text{};
  std::string style{};
};

// Reads the first JSON value of body, an object or null; "text" and "style"
// match without regard to ASCII case, null leaves a field empty, other keys
// and anything after the value are ignored. Invalid UTF-8 becomes U+FFFD.
Result<RefineRequest> decodeRefineRequest(std::string_view body);

struct RefineSetup {
  std::string apiKey;
  ModelCallOptions model{};
  ConfigStore* config = nullptr;  // sharedConfig() when null
};

// The handler of "/v1/refine"; it keeps the key.
http::Handler refineHandlerWith(RefineSetup setup);

}  // namespace zemlo::refine
