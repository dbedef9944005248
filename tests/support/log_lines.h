#pragma once
// Reading the service's log: every line is "YYYY/MM/DD HH:MM:SS " + message.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zemlo::test {

// The lines of text without their "\n"; a last line without one counts too.
std::vector<std::string> splitLines(std::string_view text);

// Whether line starts with the date and time prefix.
bool hasLogPrefix(std::string_view line);

// The messages of the lines that carry the prefix, prefix removed; other
// lines are left out.
std::vector<std::string> logMessages(std::string_view text);

// The log messages written while fn runs; the unit tests' logger writes to
// standard error.
std::vector<std::string> logDuring(const std::function<void()>& fn);

// Lines whose message starts with prefix.
std::vector<std::string> messagesStartingWith(std::string_view text, std::string_view prefix);

// Go's time.Duration text ("0s", "850ns", "12.5µs", "1.2ms", "3s", "1m2.5s").
bool isGoDuration(std::string_view text);

}  // namespace zemlo::test
