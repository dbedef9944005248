#pragma once
// The bytes of an uploaded file: in memory up to a budget, else in an
// unlinked temporary file.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zemlo::platform::multipart {

// Where temporary files go when no directory is given.
inline constexpr std::string_view kDefaultTempDir = "/tmp";

// A temporary file made with mkstemp (mode 0600) and unlinked at once, so
// that it disappears with its descriptor on every path, a crash included.
class TempFile {
 public:
  // In dir, or in kDefaultTempDir when dir is "".
  static Result<TempFile> create(const std::string& dir = {});

  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;

  int fd() const { return fd_; }
  // The name it was created under (no longer in the directory).
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The bytes of one file part: in memory (in fixed-size blocks, so a growing
// part is never copied; each block mapped on its own, so that it goes back
// to the system when freed instead of staying with the allocator) or in a
// temporary file.
class FileContent {
 public:
  FileContent() = default;
  // In memory; out of memory throws std::bad_alloc, as a string would.
  static FileContent fromString(std::string_view bytes);
  // Takes an open file as it is (its size from fstat), for tests.
  static Result<FileContent> fromFile(TempFile file);

  std::uint64_t size() const { return size_; }
  bool onDisk() const { return file_.fd() >= 0; }
  // The descriptor of the temporary file, -1 in memory.
  int fd() const { return file_.fd(); }

  Status append(std::string_view bytes);
  // Moves the bytes into a new temporary file (see TempFile::create).
  Status spill(const std::string& dir);

  // Up to out.size() bytes from offset; 0 at or past the end. A file that
  // ends before size() is an error ("unexpected EOF").
  Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const;
  // The first failure of readAt, for a caller that reads through others.
  const std::optional<Error>& readFailure() const { return readFailure_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  struct Unmap {
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char, Unmap>;
  Error failRead(Error e) const;
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
  TempFile file_;
  mutable std::optional<Error> readFailure_;
};

}  // namespace zemlo::platform::multipart
