#pragma once
// Reads a file line by line through a fixed buffer, refusing lines longer
// than a limit instead of growing without bound.
#include <string>
#include <vector>

#include "platform/error.h"

namespace zemlo::platform {

class LineReader {
 public:
  // maxLine: most bytes a line may hold before its line feed.
  LineReader(std::string path, std::size_t maxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // "open <path>: <reason>" when the file cannot be opened.
  Status open();
  // The next line without its line feed and without a carriage return just
  // before it; false at the end of the file.
  Result<bool> next(std::string& line);

 private:
  Status fill();

  std::string path_;
  std::size_t maxLine_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  long long lineNumber_ = 0;
};

}  // namespace zemlo::platform
