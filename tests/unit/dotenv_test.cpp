/*
 * Checks the dotenv parser on text alone, then the loader that reads a file and puts its values
 * into the process environment. The parser tests compare whole pair lists and whole error
 * messages. The loader tests share a fixture that gives each test its own directory and puts three
 * variables into a known state first, because the loader changes the environment of the test
 * process itself.
 */
#include "platform/sys/dotenv.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zemlo::platform {
namespace {

// The pairs in want are compared in order and with repeats, so the parser must not sort or merge
// names.
struct ParseCase {
  std::string name;
  std::string text;
  EnvPairs want;
};

TEST(ParseDotenv, AcceptedSyntax) {
  const std::vector<ParseCase> cases = {
      {"empty file", "", {}},
      {"blank lines and comments", "\n  \n# note\n   # indented note\n", {}},
      {"simple", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"file order kept, repeats kept", "B=1\nA=2\nB=3", {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
      {"blanks around name and equals", "  KEY \t=  value  ", {{"KEY", "value"}}},
      {"export prefix", "export KEY=v\nexport\tOTHER = w", {{"KEY", "v"}, {"OTHER", "w"}}},
      {"name called export", "export=1", {{"export", "1"}}},
      {"dotted and underscored names", "_a.b_C9=x", {{"_a.b_C9", "x"}}},
      {"empty values", "A=\nB=   \nC= # nothing", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"comment after unquoted value", "A=abc # note\nB=abc\t# note", {{"A", "abc"}, {"B", "abc"}}},
      {"hash without a blank before it",
       "URL=http://h/#frag\nC=#x",
       {{"URL", "http://h/#frag"}, {"C", "#x"}}},
      {"inner blanks kept", "A=a  b c", {{"A", "a  b c"}}},
      {"equals in value", "A=b=c", {{"A", "b=c"}}},
      {"dollar is literal", "A=$HOME/${X}", {{"A", "$HOME/${X}"}}},
      {"quotes inside unquoted value", "A=it's \"x\"", {{"A", "it's \"x\""}}},
      {"single quoted is literal", R"(A='a\nb # c "d"')", {{"A", R"(a\nb # c "d")"}}},
      {"single quoted keeps blanks", "A='  x  '", {{"A", "  x  "}}},
      {"double quoted escapes", R"(A="1\n2\r3\t4\"5\\6")", {{"A", "1\n2\r3\t4\"5\\6"}}},
      {"other backslashes kept", R"(A="\$x \a \u00e9")", {{"A", R"(\$x \a \u00e9)"}}},
      {"double quoted keeps hash", R"(A="a # b")", {{"A", "a # b"}}},
      {"double quoted spans lines", "A=\"line1\nline2\"\nB=2", {{"A", "line1\nline2"}, {"B", "2"}}},
      {"empty quoted values", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"blanks and comment after quote", "A='x'  \nB=\"y\" # note", {{"A", "x"}, {"B", "y"}}},
      {"crlf endings",
       "A=1\r\nB=\"x\r\ny\"\r\n\r\nC='z'\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "z"}}},
      {"byte order mark skipped", "\xEF\xBB\xBFKEY=v", {{"KEY", "v"}}},
      {"utf-8 values", "GREETING=你好 # hi", {{"GREETING", "你好"}}},
  };
  for (const auto& c : cases) {
    const Result<EnvPairs> got = parseDotenv(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

struct DotenvErrorCase {
  std::string name;
  std::string text;
  std::string want;
};

TEST(ParseDotenv, RejectsMalformedLines) {
  const std::vector<DotenvErrorCase> cases = {
      {"no equals", "A=1\n\nJUSTANAME\n", R"(line 3: missing "=")"},
      {"export without assignment", "export KEY", R"(line 1: missing "=")"},
      {"empty name", "=value", R"(line 1: invalid variable name "")"},
      {"name starts with digit", "1A=x", R"(line 1: invalid variable name "1A")"},
      {"name with dash", "A-B=x", R"(line 1: invalid variable name "A-B")"},
      {"name with inner blank", "A B=x", R"(line 1: invalid variable name "A B")"},
      {"unterminated single quote", "A=1\nB='abc", "line 2: unterminated single-quoted value"},
      {"single quote does not span lines", "A='abc\ndef'",
       "line 1: unterminated single-quoted value"},
      {"unterminated double quote", "A=\"abc\nB=2\n", "line 1: unterminated double-quoted value"},
      {"escaped closing quote", R"(A="abc\")", "line 1: unterminated double-quoted value"},
      {"text after single quote", "A='x'y", "line 1: unexpected text after the closing quote"},
      {"hash right after quote", "A=\"x\"# c", "line 1: unexpected text after the closing quote"},
      {"text after multi-line value", "A=\"x\ny\" z",
       "line 2: unexpected text after the closing quote"},
      {"line count survives multi-line value", "A=\"x\ny\"\nB", R"(line 3: missing "=")"},
      {"line count with crlf", "A=1\r\n\r\nB\r\n", R"(line 3: missing "=")"},
  };
  for (const auto& c : cases) {
    const Result<EnvPairs> got = parseDotenv(c.text);
    // The full message is compared next, so the parse has to have failed before error() is read.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

// Gives each test a directory of its own and a fixed start: one variable set, two unset.
class LoadDotenvFile : public ::testing::Test {
 protected:
  // The file texts in the tests spell these names out, so a renamed constant needs the same change
  // there.
  static constexpr const char* kPresent = "ZEMLO_DOTENV_TEST_PRESENT";
  static constexpr const char* kAbsent = "ZEMLO_DOTENV_TEST_ABSENT";
  static constexpr const char* kEmpty = "ZEMLO_DOTENV_TEST_EMPTY";

  void SetUp() override {
    // The process id and the test name keep runs at the same time, and tests within one run, out
    // of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("zemlo-dotenv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv(kPresent, "from-environment", 1);
    ::unsetenv(kAbsent);
    ::unsetenv(kEmpty);
  }

  // Values set by the loader would otherwise stay in the process and reach later tests.
  void TearDown() override {
    ::unsetenv(kPresent);
    ::unsetenv(kAbsent);
    ::unsetenv(kEmpty);
    std::filesystem::remove_all(dir_);
  }

  std::string writeFile(const std::string& text) {
    const std::string path = (dir_ / ".env").string();
    // Binary mode keeps line endings as written. The temporary stream closes at the end of the
    // statement, so the content is in the file before the path is handed to the loader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The marker tells an unset variable from one set to an empty value, which the tests on kEmpty
  // rely on.
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }

  std::filesystem::path dir_;
};

TEST_F(LoadDotenvFile, SetsOnlyWhatTheEnvironmentLacks) {
  const std::string path = writeFile(
      "ZEMLO_DOTENV_TEST_PRESENT=from-file\n"
      "ZEMLO_DOTENV_TEST_ABSENT=from-file\n"
      "ZEMLO_DOTENV_TEST_EMPTY=\n");
  const Status status = loadDotenvFile(path);
  // A Status with a value carries an error, so success is the empty one.
  ASSERT_FALSE(status.has_value()) << status->text();
  EXPECT_EQ(env(kPresent), "from-environment");
  EXPECT_EQ(env(kAbsent), "from-file");
  // An empty value in the file still sets the variable; it is not treated as absent.
  EXPECT_EQ(env(kEmpty), "");
}

// The environment wins over the file, but within the file the last line wins. A loader that looked
// at the environment afresh before each assignment would keep "first", as its own first write
// would then block the second.
TEST_F(LoadDotenvFile, LastAssignmentOfARepeatedNameWins) {
  const std::string path = writeFile(
      "ZEMLO_DOTENV_TEST_ABSENT=first\n"
      "ZEMLO_DOTENV_TEST_ABSENT=last\n");
  ASSERT_FALSE(loadDotenvFile(path).has_value());
  EXPECT_EQ(env(kAbsent), "last");
}

TEST_F(LoadDotenvFile, BrokenFileSetsNothing) {
  const std::string path = writeFile(
      "ZEMLO_DOTENV_TEST_ABSENT=ok\n"
      "ZEMLO_DOTENV_TEST_EMPTY='unterminated\n");
  const Status status = loadDotenvFile(path);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), path + ": line 2: unterminated single-quoted value");
  EXPECT_EQ(env(kAbsent), "<unset>");
  EXPECT_EQ(env(kEmpty), "<unset>");
}

// The path does not exist although its directory does, so the reason comes from opening the file
// and not from parsing it.
TEST_F(LoadDotenvFile, MissingFileNamesThePathAndReason) {
  const std::string path = (dir_ / "missing.env").string();
  const Status status = loadDotenvFile(path);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace zemlo::platform
