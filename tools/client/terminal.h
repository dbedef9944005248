#pragma once
// What zemlo-client shows on a terminal: text from outside made safe to
// print, a line rewritten in place, and an upload progress bar. Off a
// terminal, nothing is rewritten and no bar is drawn.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zemlo::client {

bool isTerminal(std::FILE* stream);

// Text from zemlo or the cloud, printable: control characters (escape
// sequences, line breaks) become spaces and invalid UTF-8 U+FFFD.
std::string printable(std::string_view text);

// The end of text that fits in columns (wide characters count two), with
// "…" in front when something was cut.
std::string fitTail(std::string_view text, std::size_t columns);

// One line that partial transcripts rewrite and a final ends.
class LiveLine {
 public:
  explicit LiveLine(std::FILE* out);
  void show(std::string_view text);    // terminals only
  void finish(std::string_view text);  // always: the text on a line of its own
  void clear();                        // removes a shown partial

 private:
  std::FILE* out_;
  bool terminal_;
  bool dirty_ = false;
};

// "[#########...........]  45%  1.2 of 2.7 MB" on standard error, redrawn
// at most every whole percent; nothing off a terminal.
class ProgressBar {
 public:
  explicit ProgressBar(std::uint64_t total);
  void update(std::uint64_t done);
  void clear();

 private:
  std::uint64_t total_;
  int shown_ = -1;
  bool terminal_;
};

}  // namespace zemlo::client
