/*
 * Turns messages into timestamped lines and writes them under one mutex to the current
 * destinations. logf formats through vstrprintf and hands the text to logLine, which puts the
 * prefix from logTimePrefix in front. logToStdoutAndFile switches the destinations for later
 * lines.
 */
#include "platform/sys/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/sys/files.h"

namespace zemlo::platform {
namespace {

// Guards logFileFd and stays held during the writes, so no line straddles a switch of destination.
std::mutex logMutex;
int logFileFd = -1;  // -1: still on standard error

// One write(2) per destination and line; a short write is finished, a
// failed one dropped (there is nowhere left to report it).
}  // namespace

std::string logTimePrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logTimePrefix(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  // The prefix makes line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(logMutex);
  if (logFileFd < 0) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  writeAll(STDOUT_FILENO, line);
  writeAll(logFileFd, line);
}

void logToStdoutAndFile(int fd) {
  std::lock_guard lock(logMutex);
  logFileFd = fd;
}

std::string vstrprintf(const char* format, va_list args) {
  // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
  // second call.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  // The extra byte is the terminator, which lands on the string's own.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vstrprintf(format, args);
  va_end(args);
  return out;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vstrprintf(format, args);
  va_end(args);
  logLine(message);
}

}  // namespace zemlo::platform
