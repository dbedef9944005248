#pragma once
// The one process-wide logger. Each call writes one whole line, prefixed with
// the local date and time ("2006/01/02 15:04:05 "), under a lock, so lines of
// concurrent tasks never interleave. Lines are written through: no buffer is
// held across calls.
#include <cstdarg>
#include <string>
#include <string_view>

namespace zemlo::platform {

// Until a file is attached every line goes to standard error.
void logLine(std::string_view message);

// printf-style convenience over logLine.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on write each line to standard output, then to this descriptor.
// The logger owns the descriptor for the life of the process.
void logToStdoutAndFile(int fd);

// printf into a std::string.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* format, va_list args);

// The "2006/01/02 15:04:05 " prefix for a given wall-clock time.
std::string logTimePrefix(long long unixSeconds);

}  // namespace zemlo::platform
