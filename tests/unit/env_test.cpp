/*
 * Checks the path helpers against literal inputs: expanding a home prefix, listing the dotenv
 * files in order, and placing a name next to an executable. Home, executable path and start
 * directory go in as arguments, so the expected values are fixed strings; the last test alone asks
 * about the running binary.
 */
#include "env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemlo {
namespace {

TEST(ExpandHome, WithHome) {
  struct Case {
    std::string_view in, out;
  };
  // Just a leading "~/" expands, and the result is normalised: "~/a//b/../c" gives
  // "/home/ann/a/c".
  for (const Case& c :
       {Case{"~/.config/tovrik/.env", "/home/ann/.config/tovrik/.env"}, Case{"~/", "/home/ann"},
        Case{"~/a//b/../c", "/home/ann/a/c"}, Case{"~", "~"}, Case{"~bob/x", "~bob/x"},
        Case{"/etc/x", "/etc/x"}, Case{"rel/x", "rel/x"}}) {
    EXPECT_EQ(expandHome(c.in, "/home/ann"), c.out) << c.in;
  }
}

TEST(ExpandHome, WithoutHomeEverythingIsEmpty) {
  EXPECT_EQ(expandHome("~/x", ""), "");
  EXPECT_EQ(expandHome("/abs/x", ""), "");
  EXPECT_EQ(expandHome("~", ""), "");
}

TEST(DotenvPaths, UserFileUnderHomeThenBesideTheExecutable) {
  EXPECT_EQ(dotenvPaths("/opt/app", "/home/ann"),
            (std::vector<std::string>{"/home/ann/.config/tovrik/.env", "/opt/app/.env"}));
  // Both slots stay even when nothing is known, so positions keep their meaning.
  EXPECT_EQ(dotenvPaths("", ""), (std::vector<std::string>{"", ""}));
}

TEST(SameDir, FromExecutablePathAndStartDirectory) {
  struct Case {
    std::string_view exe, cwd, name, want;
  };
  // "../x/zemlo" started in /opt/app resolves to /opt/x; a relative path without a start directory
  // gives "".
  const Case cases[] = {
      {"/opt/app/zemlo", "/tmp", ".env", "/opt/app/.env"},
      {"./zemlo", "/opt/app", ".env", "/opt/app/.env"},
      {"bin/zemlo", "/opt/app", ".env", "/opt/app/bin/.env"},
      {"../x/zemlo", "/opt/app", ".env", "/opt/x/.env"},
      {"/Apps/T.app/Contents/MacOS/zemlo", "/", "../Resources/p.txt",
       "/Apps/T.app/Contents/Resources/p.txt"},
      {"", "/opt/app", ".env", ""},
      {"./zemlo", "", ".env", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(besideExecutableFrom(c.exe, c.cwd, c.name), c.want) << c.exe << " in " << c.cwd;
  }
}

TEST(SameDir, PointsBesideThisTestBinary) {
  std::string path = besideExecutable("x");
  // front() on an empty string is undefined, hence ASSERT.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(path.ends_with("/x"));
}

}  // namespace
}  // namespace zemlo
