#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace zemlo::test {

namespace {
constexpr std::size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "
}

std::vector<std::string> logDuring(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return logMessages(::testing::internal::GetCapturedStderr());
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool hasLogPrefix(std::string_view line) {
  static const std::regex re(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  return std::regex_search(line.begin(), line.end(), re);
}

std::vector<std::string> logMessages(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : splitLines(text)) {
    if (hasLogPrefix(line)) out.push_back(line.substr(kPrefixLen));
  }
  return out;
}

std::vector<std::string> messagesStartingWith(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& m : logMessages(text)) {
    if (std::string_view(m).substr(0, prefix.size()) == prefix) out.push_back(m);
  }
  return out;
}

bool isGoDuration(std::string_view text) {
  // Fractions never end in 0; under 1µs is whole ns, under 1s is µs or ms,
  // from 1s on h/m/s with h only beside m.
  static const std::regex re(
      "^(0s"
      "|[1-9][0-9]*ns"
      "|[1-9][0-9]*(\\.[0-9]*[1-9])?(\xC2\xB5s|ms)"
      "|(([1-9][0-9]*h)?[0-9]+m)?[0-9]+(\\.[0-9]*[1-9])?s)$");
  return std::regex_match(text.begin(), text.end(), re);
}

}  // namespace zemlo::test
