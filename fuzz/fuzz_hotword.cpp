// The hotword file: the line reader under buildCorpusText and the corpus
// built from it, on any file content. The line reader is also run with a
// short line limit taken from the first byte, so its buffer refills and its
// too-long-line refusal are reached with small inputs. Both are compared
// with a plain split of the whole text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "check.h"
#include "hotword/corpus.h"
#include "platform/sys/line_reader.h"
#include "platform/sys/logger.h"

namespace fz = zemlo::fuzz;
using zemlo::platform::LineReader;

namespace {

std::string filePath;

void writeFile(std::string_view content) {
  const int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create " + filePath);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    FUZZ_CHECK(n > 0, "cannot write " + filePath);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct Split {
  std::vector<std::string> lines;  // without line feed and one carriage return
  bool tooLong = false;            // a line longer than the limit stopped it
};

Split splitLines(std::string_view text, std::size_t maxLine) {
  Split out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.size() > maxLine) {
      out.tooLong = true;
      return out;
    }
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
  }
  return out;
}

void checkLineReader(std::string_view text, std::size_t maxLine) {
  const Split want = splitLines(text, maxLine);
  LineReader reader(filePath, maxLine);
  FUZZ_CHECK(!reader.open().has_value(), "open failed");
  std::string line;
  for (std::size_t i = 0;; ++i) {
    auto more = reader.next(line);
    if (!more.ok()) {
      FUZZ_CHECK(want.tooLong && i == want.lines.size(),
                 "line " + std::to_string(i) + ": " + more.error().text());
      return;
    }
    if (!*more) {
      FUZZ_CHECK(!want.tooLong && i == want.lines.size(),
                 "ended after " + std::to_string(i) + " lines, limit " + std::to_string(maxLine));
      return;
    }
    FUZZ_CHECK(i < want.lines.size() && line == want.lines[i],
               "line " + std::to_string(i) + " read as " + fz::shown(line));
  }
}

void checkCorpus(std::string_view text) {
  const Split split = splitLines(text, zemlo::kMaxHotwordLine);
  std::string entries;
  for (const std::string& line : split.lines) {
    if (auto entry = zemlo::corpusEntry(line)) {
      if (!entries.empty()) entries += ", ";
      entries += *entry;
    }
  }
  const std::string want =
      split.tooLong || entries.empty() ? "" : std::string(zemlo::kCorpusHeader) + entries;
  const std::string got = zemlo::buildCorpusText(filePath);
  FUZZ_CHECK(got == want, "corpus " + fz::shown(got) + " instead of " + fz::shown(want));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file rewritten per input: on tmpfs, where truncating it costs no disk
  // flush (ext4 flushes a truncated file on close).
  std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  pattern += "/zemlo-fuzz-hotword.XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  static const std::string dirPath = dir.data();
  filePath = dirPath + "/hotwords.txt";
  std::atexit([] {
    ::unlink(filePath.c_str());
    ::rmdir(dirPath.c_str());
  });
  // Open and scan failures are logged; keep them off the fuzzer's output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDOUT_FILENO);
  zemlo::platform::logToStdoutAndFile(devNull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fz::asText(data, size);
  writeFile(text);
  checkCorpus(text);
  if (size > 0) {
    writeFile(text.substr(1));
    checkLineReader(text.substr(1), 1 + data[0] % 64);
  }
  return 0;
}
