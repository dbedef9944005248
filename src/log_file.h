#pragma once
#include <string>

namespace zemlo {

// Rotates an oversized log file, opens "$HOME/Library/Logs/Tovrik-bridge.log"
// for appending and points the logger at standard output and that file. On
// failure logs a warning and leaves the logger on standard error.
void initFileLog();

// Where initFileLog opens the log file, from "HOME" as it is now.
std::string logFilePath();

// Larger than this at start-up, the log file is moved aside.
inline constexpr long long kLogRotateBytes = 5'242'880;

}  // namespace zemlo
