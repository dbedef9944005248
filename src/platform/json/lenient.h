#pragma once
// JSON read leniently, as the refine endpoint's peers expect: invalid UTF-8
// inside strings becomes U+FFFD rather than failing, and error texts carry
// no library tags.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/values.h"

namespace zemlo::platform {

enum class Trailing { kIgnore, kReject };

// One JSON value; with kIgnore whatever follows it is not looked at.
Result<nlohmann::json> parseJsonValue(std::string_view text, Trailing trailing);

}  // namespace zemlo::platform
