/*
 * Checks how command words are sorted into options and plain arguments, and which texts are
 * accepted as a port or a positive number. The parser runs through a table of cases against one
 * fixed set of option definitions, and a case expects either an error text or the complete result.
 * The number readers are tried on maps from text to wanted value, in which -1 stands for a
 * refusal. Error texts are compared word for word, so rewording a message means changing it here
 * too.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zemlo::tools {
namespace {

// The flag tells whether an option takes a value: --port must have one, while --json=yes is
// refused.
constexpr OptionDef kDefs[] = {{"port", true}, {"json", false}, {"speed", true}};

struct ArgsCase {
  std::string name{};
  std::vector<std::string> args{};
  std::map<std::string, std::string, std::less<>> options{};
  std::vector<std::string> positional{};
  std::string error{};
  // gtest names a failing case by this instead of its bytes.
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, Parses) {
  const ArgsCase& c = GetParam();
  auto parsed = parseArgs(c.args, kDefs);
  // A failed parse has no value to compare, so an error case ends inside this branch.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->options, c.options);
  EXPECT_EQ(parsed->positional, c.positional);
}

// A flag is stored with an empty value, so --json and --port= both map to "". An option that needs
// a value takes the next word whatever it looks like, so --port --json leaves json unset.
INSTANTIATE_TEST_SUITE_P(
    Args, ParseArgsTest,
    ::testing::Values(
        ArgsCase{"Mixed",
                 {"a.wav", "--port", "1234", "--json"},
                 {{"port", "1234"}, {"json", ""}},
                 {"a.wav"}},
        ArgsCase{"EqualsForm", {"--speed=2.5", "b"}, {{"speed", "2.5"}}, {"b"}},
        ArgsCase{"EmptyValue", {"--port="}, {{"port", ""}}, {}},
        ArgsCase{"LaterWins", {"--port", "1", "--port", "2"}, {{"port", "2"}}, {}},
        ArgsCase{"SingleDash", {"-json"}, {{"json", ""}}, {}},
        ArgsCase{"DashIsAnArgument", {"-"}, {}, {"-"}},
        ArgsCase{"DoubleDashEndsOptions", {"--", "--json", "-x"}, {}, {"--json", "-x"}},
        ArgsCase{"ValueMayLookLikeAnOption", {"--port", "--json"}, {{"port", "--json"}}, {}},
        ArgsCase{"Unknown", {"--verbose"}, {}, {}, "unknown option \"--verbose\""},
        ArgsCase{"UnknownWithValue", {"--style=x"}, {}, {}, "unknown option \"--style=x\""},
        ArgsCase{"MissingValue", {"a", "--port"}, {}, {}, "option --port needs a value"},
        ArgsCase{"ValueToAFlag", {"--json=yes"}, {}, {}, "option --json takes no value"}),
    [](const auto& info) { return info.param.name; });

TEST(ToolOptions, Port) {
  const std::map<std::string, int> cases = {
      {"1", 1}, {"18089", 18089}, {"65535", 65535}, {"0", -1},   {"65536", -1},      {"-1", -1},
      {"", -1}, {"80x", -1},      {" 80", -1},      {"8e3", -1}, {"99999999999", -1}};
  for (const auto& [text, want] : cases) {
    auto port = parsePort(text, "--port");
    if (want < 0) {
      ASSERT_FALSE(port.ok()) << text;
      EXPECT_EQ(port.error().text(), "--port \"" + text + "\" is not a port number (1 to 65535)");
    } else {
      ASSERT_TRUE(port.ok()) << text;
      EXPECT_EQ(*port, want);
    }
  }
  // The second argument only labels the message, so a name without dashes works too.
  EXPECT_EQ(parsePort("x", "ZEMLO_PORT").error().text(),
            "ZEMLO_PORT \"x\" is not a port number (1 to 65535)");
}

TEST(ToolOptions, PositiveNumber) {
  // inf and nan are refused, although strtod would read both as doubles.
  const std::map<std::string, double> cases = {{"1", 1},    {"2.5", 2.5}, {"0.1", 0.1}, {"0", -1},
                                               {"-2", -1},  {"", -1},     {"x", -1},    {"2x", -1},
                                               {"inf", -1}, {"nan", -1}};
  for (const auto& [text, want] : cases) {
    auto value = parsePositive(text, "--speed");
    if (want < 0) {
      ASSERT_FALSE(value.ok()) << text;
      EXPECT_EQ(value.error().text(), "--speed \"" + text + "\" is not a positive number");
    } else {
      ASSERT_TRUE(value.ok()) << text;
      EXPECT_DOUBLE_EQ(*value, want);
    }
  }
}

}  // namespace
}  // namespace zemlo::tools
