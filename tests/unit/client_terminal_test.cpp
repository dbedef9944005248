/*
 * Checks how text is made fit for a terminal line: control characters and broken UTF-8 are
 * replaced, and long text is cut from the front to a column count.
 */
#include "client/terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace zemlo::client {
namespace {

// The C1 literal is split because \x9b would otherwise take the digits 31 into its escape.
TEST(ClientTerminal, PrintableDefusesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 文字", "plain 文字"},
      {"\x1b[2Jcleared", " [2Jcleared"},
      {"two\nlines\r", "two lines "},
      {"bell\x07", "bell "},
      {"c1 \xc2\x9b"
       "31m",
       "c1  31m"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << in;
}

TEST(ClientTerminal, FitTailKeepsTheEndWithinTheColumns) {
  EXPECT_EQ(fitTail("short", 10), "short");
  EXPECT_EQ(fitTail("exactly10!", 10), "exactly10!");
  EXPECT_EQ(fitTail("0123456789ab", 10), "…3456789ab");
  // Wide characters take two columns each.
  EXPECT_EQ(fitTail("你好世界", 8), "你好世界");
  EXPECT_EQ(fitTail("你好世界", 7), "…好世界");
  // The ellipsis and three wide characters need 7 columns, so only two fit and one column stays
  // free.
  EXPECT_EQ(fitTail("你好世界", 6), "…世界");
  EXPECT_EQ(fitTail("abc", 0), "");
}

}  // namespace
}  // namespace zemlo::client
