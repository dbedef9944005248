#pragma once
// The hotword corpus: a tab-separated term list on disk turned into a prompt
// text that biases recognition towards the listed terms, reloadable at run
// time. Readers take a consistent copy with hotwordCorpus().
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zemlo {

// Fixed byte for byte: the transcript filter recognises leaks by it.
inline constexpr std::string_view kCorpusHeader =
    "本次对话涉及 AI 开发技术，以下专有名词可能出现\n"
    "（括号内为中文音近说法，听到时请输出英文原文）：\n";

inline constexpr std::size_t kMaxHotwordLine = 65535;

// The places searched, in order, for an executable in exeDir: the value of
// HOTWORDS_FILE as it is now (always first, "" when unset), the user's file
// under home (only when home is known), then the two bundle places (only
// when exeDir is known).
std::vector<std::string> hotwordSearchPlaces(std::string_view exeDir, std::string_view home);

// The first place that exists (whatever it is), or "".
std::string firstExistingPlace(const std::vector<std::string>& places);

// The first existing search place for this executable, or "".
std::string findHotwordsFile(std::string_view home);

// The entry a line of the file gives, none for blank and comment lines.
std::optional<std::string> corpusEntry(std::string_view line);

// The corpus text of a file, "" when it has no entries; fails with
// "open file: ..." or "scan file: ..." (a line over kMaxHotwordLine bytes).
Result<std::string> readCorpusText(const std::string& path);

// readCorpusText with a failure logged and read as "".
std::string buildCorpusText(const std::string& path);

// The word count reloads report for a corpus text.
long long corpusWordCount(const std::string& corpus);

// Searches with the user's home directory (kept for later searches) and
// loads the corpus.
void initHotwords(std::string home);

// Reloads the corpus from the file found at start (or searches again when
// none was); returns the word count.
Result<long long> reloadHotwords();

// A copy of the current corpus text.
std::string hotwordCorpus();

}  // namespace zemlo
