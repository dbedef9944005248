/*
 * Serves lines out of one buffer whose unread bytes lie in [start_, end_). next looks there for a
 * line feed and calls fill when it finds none, until a line, the end of the file or an error comes
 * out. open must succeed before next, since fill reads from fd_.
 */
#include "platform/sys/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/net_error.h"

namespace zemlo::platform {

// The extra byte is for the line feed: with maxLine 4, "abcd\n" just fits.
LineReader::LineReader(std::string path, std::size_t maxLine)
    : path_(std::move(path)), maxLine_(maxLine), buffer_(maxLine + 1) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status LineReader::open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Error("open " + path_ + ": " + errnoText(errno));
  return std::nullopt;
}

// Moves the unread rest to the front and reads more behind it.
Status LineReader::fill() {
  // The two regions may overlap, which memcpy does not allow.
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  while (end_ < buffer_.size()) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path_ + ": " + errnoText(errno));
    if (n == 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

Result<bool> LineReader::next(std::string& line) {
  for (;;) {
    auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    auto stop = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto lf = std::find(begin, stop, '\n');
    // At the end of the file, a last line without a line feed still counts.
    bool complete = lf != stop || (eof_ && begin != stop);
    if (complete) {
      line.assign(begin, lf);
      start_ = static_cast<std::size_t>(lf - buffer_.begin()) + (lf != stop ? 1 : 0);
      ++lineNumber_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (eof_) return false;
    // Past this check at least one byte of the buffer is free, so fill can make progress.
    if (end_ - start_ > maxLine_) {
      return Error(path_ + ": line " + std::to_string(lineNumber_ + 1) + " is longer than " +
                   std::to_string(maxLine_) + " bytes");
    }
    if (auto err = fill()) return *err;
  }
}

}  // namespace zemlo::platform
