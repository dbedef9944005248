#pragma once
// zemlo's log file, under the home directory given at start.
#include <string>
#include <string_view>

namespace zemlo {

// Rotates an oversized log file, opens "home/Library/Logs/Tovrik-bridge.log"
// for appending and points the logger at standard output and that file. On
// failure logs a warning and leaves the logger on standard error.
void initFileLog(std::string_view home);

// Where initFileLog opens the log file; relative to the working directory
// when home is "".
std::string logFilePath(std::string_view home);

// Larger than this at start-up, the log file is moved aside.
inline constexpr long long kLogRotateBytes = 5'242'880;

}  // namespace zemlo
