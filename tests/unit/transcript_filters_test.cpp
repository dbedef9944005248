/*
 * Table tests for two string predicates that share no state: one judges a transcript together with
 * its confirmed part, the other a transcript alone. Each failed expectation prints its row's name
 * and the loop goes on, so one run shows all the failing rows.
 */
#include "stream/transcript_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemlo::stream {
namespace {

struct LeakCase {
  std::string name;
  std::string s;
  std::string confirmed;
  bool want;
};

TEST(CorpusLeak, MarkersAnywhereAndOpeningPrefixes) {
  // A whole marker counts wherever it stands and whatever is confirmed. A mere beginning of the
  // opening marker counts only if it is the entire text and nothing is confirmed: "本次" is a leak
  // with "", but not with "好", and "本次会议" is not one. The match goes by bytes, so a character cut
  // in the middle still counts.
  const std::vector<LeakCase> cases = {
      {"opening marker alone", "本次对话涉及", "", true},
      {"opening marker inside confirmed text", "好的本次对话涉及AI", "好的本次对话涉及AI", true},
      {"phrase marker inside a longer sentence", "以下专有名词可能出现在会议里", "", true},
      {"phrase marker with a confirmed part", "我说专有名词可能出现", "我说", true},
      {"first character, nothing confirmed", "本", "", true},
      {"first two characters, nothing confirmed", "本次", "", true},
      {"first five characters, nothing confirmed", "本次对话涉", "", true},
      {"first two characters as the confirmed part", "本次", "本次", false},
      {"prefix with another confirmed part", "本次", "好", false},
      {"first byte of the first character", "\xe6\x9c", "", true},
      {"prefix followed by other text", "本次会议", "", false},
      {"part of the phrase marker", "专有名词", "", false},
      {"empty", "", "", false},
      {"ordinary speech", "你好世界", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCorpusLeak(c.s, c.confirmed), c.want) << c.name;
  }
}

struct FillerCase {
  std::string name;
  std::string s;
  bool want;
};

TEST(FillerOnly, OnlyTableCharactersOnceTrimmed) {
  // Trimming strips tabs, newlines and ideographic spaces at the ends, but of the blanks only the
  // ASCII space is a filler character, so an inner tab fails. Text with nothing left after
  // trimming is not filler.
  const std::vector<FillerCase> cases = {
      {"hesitation sound", "嗯", true},
      {"hesitation and fullwidth comma", "嗯，", true},
      {"every filler character", " ,.。，呃哦唔啊嗯", true},
      {"ideographic full stop", "。", true},
      {"ascii punctuation", "...,", true},
      {"blanks trimmed at both ends", "\t\xe3\x80\x80嗯。\n", true},
      {"inner space", "嗯 啊", true},
      {"inner tab", "嗯\t啊", false},
      {"inner ideographic space", "嗯\xe3\x80\x80啊", false},
      {"real word after filler", "嗯好", false},
      {"latin letters", "ok", false},
      {"other punctuation", "、！?", false},
      {"invalid byte", "嗯\xff", false},
      {"empty", "", false},
      {"white space only", " \t\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFillerOnly(c.s), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zemlo::stream
