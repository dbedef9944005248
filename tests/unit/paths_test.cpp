#include "platform/sys/paths.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zemlo::platform {
namespace {

struct PathCase {
  std::string_view input;
  std::string_view want;
};

constexpr PathCase kCleanCases[] = {
    // already clean
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {".", "."},
    {"..", ".."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {"...", "..."},
    {".hidden/..x", ".hidden/..x"},
    // empty is the current directory
    {"", "."},
    // trailing separators
    {"abc/", "abc"},
    {"./", "."},
    {"../", ".."},
    {"/abc/", "/abc"},
    // repeated separators
    {"abc//def//ghi", "abc/def/ghi"},
    {"//abc", "/abc"},
    {"////", "/"},
    {"abc//", "abc"},
    // "." elements
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    // ".." elements
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../a", "/a"},
    {"a/../..", ".."},
    {"../../x/..", "../.."},
    // combinations
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
};

TEST(CleanPath, ResolvesTheTextLexically) {
  for (const auto& c : kCleanCases) {
    EXPECT_EQ(cleanPath(c.input), c.want) << '"' << c.input << '"';
  }
}

TEST(CleanPath, CleanOutputIsAFixedPoint) {
  for (const auto& c : kCleanCases) {
    EXPECT_EQ(cleanPath(c.want), c.want) << '"' << c.want << '"';
  }
}

struct JoinCase {
  std::initializer_list<std::string_view> elements;
  std::string_view want;
};

// A static array, so the element lists live as long as the program.
const JoinCase kJoinCases[] = {
    {{}, ""},
    {{""}, ""},
    {{"", ""}, ""},
    {{"/"}, "/"},
    {{"a"}, "a"},
    {{"a", "b"}, "a/b"},
    {{"a", ""}, "a"},
    {{"", "b"}, "b"},
    {{"a", "", "b"}, "a/b"},
    {{"/", "a"}, "/a"},
    {{"/", "a/b"}, "/a/b"},
    {{"/", ""}, "/"},
    {{"/a", "b"}, "/a/b"},
    {{"a", "/b"}, "a/b"},
    {{"a/", "b"}, "a/b"},
    {{"//", "a"}, "/a"},
    {{"a", "..", "..", "b"}, "../b"},
    {{"logs", "./2024", "app.log"}, "logs/2024/app.log"},
};

std::string describe(std::initializer_list<std::string_view> elements) {
  std::string text = "{";
  for (std::string_view e : elements) text += "\"" + std::string(e) + "\" ";
  return text + "}";
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  for (const auto& c : kJoinCases) {
    EXPECT_EQ(joinPath(c.elements), c.want) << describe(c.elements);
  }
}

constexpr PathCase kDirCases[] = {
    {"", "."},         {".", "."},         {"/.", "/"},   {"/", "/"},         {"////", "/"},
    {"/foo", "/"},     {"x/", "x"},        {"abc", "."},  {"abc/def", "abc"}, {"a/b/.x", "a/b"},
    {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"}, {"a//b", "a"}, {"../x", ".."},     {"a/../b/c", "b"},
};

TEST(DirName, EverythingBeforeTheLastSeparatorCleaned) {
  for (const auto& c : kDirCases) {
    EXPECT_EQ(dirName(c.input), c.want) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace zemlo::platform
