#pragma once
// Scratch directories and whole-file helpers for tests. Failures throw, so a
// test that cannot set itself up fails with the reason instead of going on.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zemlo::test {

class TempDir {
 public:
  // A fresh directory under $TMPDIR (or /tmp), its path made canonical so it
  // compares equal to what a child process sees.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes the whole file, creating missing parent directories.
void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
// "" when the file does not exist.
std::string readFileIfExists(const std::string& path);
std::uintmax_t fileSize(const std::string& path);
bool fileExists(const std::string& path);

// Sets a file's modification time (without following a symbolic link).
void setModifiedTime(const std::string& path, std::chrono::sys_time<std::chrono::nanoseconds> t);
// Sets it to the precise current time: a file system may stamp writes with
// a clock a few milliseconds behind, which blurs "written after X".
void touchNow(const std::string& path);

}  // namespace zemlo::test
