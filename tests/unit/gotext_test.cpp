/*
 * Pins the exact text that the duration, quoting and list formatters produce, byte for byte. Each
 * test walks a table of inputs and expected strings and calls one formatter per row, with no state
 * shared between rows. The tables lean on the edges: the limits of a 64-bit count, unit
 * boundaries, malformed UTF-8 and empty items.
 */
#include "platform/text/gotext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zemlo::platform {
namespace {

using std::chrono::nanoseconds;

struct DurationCase {
  std::int64_t ns;
  std::string want;
};

// Below one second a single unit is used, with trailing zeros of the fraction dropped. From a
// minute up the smaller units stay even when zero, so 60 s is "1m0s", and hours are the largest
// unit, so 100 hours do not turn into days.
TEST(FormatDuration, MatchesTheOldServiceText) {
  constexpr std::int64_t kUs = 1000;
  constexpr std::int64_t kMs = 1000 * kUs;
  constexpr std::int64_t kS = 1000 * kMs;
  // Worked row: 3723 s and 500 ms are 3600 + 120 + 3.5 s, hence "1h2m3.5s". The minimum has a
  // magnitude one larger than the maximum, so it cannot be negated in int64; its text ends in 808
  // where the maximum ends in 807.
  const std::vector<DurationCase> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1001, "1.001\u00b5s"},
      {100 * kUs, "100\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {kMs, "1ms"},
      {812'345'000, "812.345ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {1'500'000'000, "1.5s"},
      {59 * kS, "59s"},
      {60 * kS, "1m0s"},
      {62'500'000'000, "1m2.5s"},
      {3600 * kS, "1h0m0s"},
      {3723 * kS + 500 * kMs, "1h2m3.5s"},
      {100 * 3600 * kS, "100h0m0s"},
      {-1, "-1ns"},
      {-1'500'000, "-1.5ms"},
      {-62'500'000'000, "-1m2.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(nanoseconds(c.ns)), c.want) << c.ns << "ns";
  }
}

struct QuoteCase {
  // Printed on failure in place of the input, which may hold unprintable bytes.
  std::string name;
  std::string input;
  std::string want;
};

TEST(Quote, EscapesLikeTheOldService) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello, world", R"("hello, world")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote stays", "it's", R"("it's")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string("\0", 1), R"("\x00")"},
      {"other control", "\x01\x1f", R"("\x01\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"c1 control", "\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"tag letter", "\xf3\xa0\x81\x81", R"("\U000e0041")"},
      {"supplementary private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"chinese", "你好，世界", R"("你好，世界")"},
      {"accents and marks", "e\xcc\x81t\xc3\xa9", "\"e\xcc\x81t\xc3\xa9\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement char is valid", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone high byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"truncated then ascii", "\xe4\xb8z", R"("\xe4\xb8z")"},
      {"stray continuation", "\x80", R"("\x80")"},
      {"overlong nul", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << c.name;
  }
}

struct ListCase {
  std::vector<std::string> items;
  std::string want;
};

TEST(FormatList, SpaceSeparatedInBrackets) {
  // Items are joined by one space without quoting, so two empty items leave just the separator, "[
  // ]".
  const std::vector<ListCase> cases = {
      {{}, "[]"},
      {{"a"}, "[a]"},
      {{"a", "b", "c"}, "[a b c]"},
      {{"", ""}, "[ ]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatList(c.items), c.want) << c.want;
  }
}

}  // namespace
}  // namespace zemlo::platform
