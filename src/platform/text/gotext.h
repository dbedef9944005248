#pragma once
// Text forms that operators of the old service are used to reading in logs.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zemlo::platform {

// "812.345ms", "1.5µs", "1m2.5s", "0s": nanoseconds under 1µs, then µs and
// ms with trailing zeros dropped, and from one second on h/m/s.
std::string formatDuration(std::chrono::nanoseconds d);

// A double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters; invalid UTF-8 bytes come out as \xNN.
std::string quote(std::string_view s);

// "[a b c]"
std::string formatList(const std::vector<std::string>& items);

}  // namespace zemlo::platform
