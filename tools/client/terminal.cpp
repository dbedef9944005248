/*
 * Prepares text for a terminal and redraws a single line in place. LiveLine passes text through
 * printable and then, for partials, fitTail, in that order, so that widths are counted on what is
 * really printed. LiveLine and ProgressBar each test once, when built, whether their stream is a
 * terminal, and remember whether something is on screen, so clear() erases just what they drew.
 */
#include "client/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "platform/text/text.h"

namespace zemlo::client {
namespace {

constexpr std::size_t kFallbackColumns = 80;

std::size_t terminalColumns(std::FILE* stream) {
  winsize size{};
  // A terminal may report a width of 0; the fallback covers that too, so callers can subtract 1
  // from the result.
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

// East Asian wide and full-width ranges, roughly: enough to keep a line of
// Chinese text from wrapping.
int columnsOf(char32_t c) {
  bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
              (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
              (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
              (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

bool isTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = platform::decodeRune(text, i, len);
    i += len;
    // Includes U+0080 to U+009F, since some terminals take U+009B as the start of an escape
    // sequence.
    bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    platform::appendRune(out, control ? U' ' : c);
  }
  return out;
}

// Walks back from the end while characters fit beside the one-column ellipsis. Three wide
// characters in 4 columns: 1 + 2 = 3 fits, 3 + 2 = 5 does not, so "…" and the last one remain.
std::string fitTail(std::string_view text, std::size_t columns) {
  std::vector<std::pair<std::size_t, int>> runes;  // start, columns
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = platform::decodeRune(text, i, len);
    runes.emplace_back(i, columnsOf(c));
    total += static_cast<std::size_t>(runes.back().second);
    i += len;
  }
  if (total <= columns) return std::string(text);
  if (columns == 0) return {};
  std::size_t used = 1;  // the ellipsis
  std::size_t start = text.size();
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) {
    if (used + static_cast<std::size_t>(it->second) > columns) break;
    used += static_cast<std::size_t>(it->second);
    start = it->first;
  }
  return "…" + std::string(text.substr(start));
}

LiveLine::LiveLine(std::FILE* out) : out_(out), terminal_(isTerminal(out)) {}

void LiveLine::show(std::string_view text) {
  if (!terminal_) return;
  // One column short of the width, so the cursor never wraps the line.
  std::string line = fitTail(printable(text), terminalColumns(out_) - 1);
  // Returns to the line start and erases to its end, so a shorter text leaves no rest of a longer
  // one. Without a line break the flush is needed to show it.
  std::fprintf(out_, "\r\033[K%s", line.c_str());
  std::fflush(out_);
  dirty_ = true;
}

void LiveLine::finish(std::string_view text) {
  clear();
  std::fprintf(out_, "%s\n", printable(text).c_str());
  std::fflush(out_);
}

void LiveLine::clear() {
  if (!dirty_) return;
  std::fprintf(out_, "\r\033[K");
  dirty_ = false;
}

ProgressBar::ProgressBar(std::uint64_t total) : total_(total), terminal_(isTerminal(stderr)) {}

void ProgressBar::update(std::uint64_t done) {
  if (!terminal_ || total_ == 0) return;
  // 900000 of 2000000 gives 45, and 45 * 30 / 100 = 13 marks, filled up with 17 dots.
  int percent = static_cast<int>(done * 100 / total_);
  if (percent == shown_) return;
  shown_ = percent;
  constexpr int kWidth = 30;
  std::string bar(static_cast<std::size_t>(percent * kWidth / 100), '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r\033[K[%s] %3d%%  %.1f of %.1f MB", bar.c_str(), percent,
               static_cast<double>(done) / 1e6, static_cast<double>(total_) / 1e6);
  std::fflush(stderr);
}

void ProgressBar::clear() {
  if (!terminal_ || shown_ < 0) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  // Lets the next update() draw again even at the same percentage.
  shown_ = -1;
}

}  // namespace zemlo::client
