/*
 * Holds a byte sequence in 1 MiB anonymous mappings until it is spilled, then in an unlinked
 * temporary file. The same append and readAt calls serve both forms, and each picks its path by
 * onDisk(), that is, by whether file_ has a descriptor. Appends rely on the descriptor's own write
 * position, while reads use pread with explicit offsets, so reading between appends does not
 * disturb where the next bytes go.
 */
#include "platform/multipart/spill_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/net/net_error.h"
#include "platform/sys/files.h"

namespace zemlo::platform::multipart {
namespace {

Error writeError(const std::string& path, int err) {
  return Error("write " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
}

Status writeAllTo(int fd, const std::string& path, std::string_view bytes) {
  if (int err = writeAll(fd, bytes)) return writeError(path, err);
  return std::nullopt;
}

}  // namespace

// --- temporary files and file contents --------------------------------------

Result<TempFile> TempFile::create(const std::string& dir) {
  std::string prefix = dir.empty() ? std::string(kDefaultTempDir) : dir;
  if (prefix.back() != '/') prefix += '/';
  prefix += "zemlo-multipart-";
  // mkstemp overwrites the six X's in place, so path must be a writable buffer and afterwards
  // holds the real name; prefix stays as it was for the error text.
  std::string path = prefix + "XXXXXX";
  int fd = ::mkstemp(path.data());  // mode 0600
  if (fd < 0) {
    int err = errno;
    return Error("createtemp " + prefix + "*: " + errnoText(err),
                 std::error_code(err, std::generic_category()));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (::unlink(path.c_str()) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error("remove " + path + ": " + errnoText(err), std::error_code(err, std::generic_category()));
  }
  TempFile file;
  file.fd_ = fd;
  file.path_ = std::move(path);
  return file;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the moved-from object's destructor does not close a descriptor that now
// belongs to this one.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileContent FileContent::fromString(std::string_view bytes) {
  FileContent content;
  // New content is in memory, so a failed block mapping is the only error append can return here.
  if (auto err = content.append(bytes)) throw std::bad_alloc();
  return content;
}

Result<FileContent> FileContent::fromFile(TempFile file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    return Error("stat " + file.path() + ": " + errnoText(errno));
  }
  FileContent content;
  content.size_ = static_cast<std::uint64_t>(st.st_size);
  content.file_ = std::move(file);
  return content;
}

void FileContent::Unmap::operator()(char* block) const { ::munmap(block, kBlock); }

Status FileContent::append(std::string_view bytes) {
  if (onDisk()) {
    if (auto err = writeAllTo(file_.fd(), file_.path(), bytes)) return err;
    size_ += bytes.size();
    return std::nullopt;
  }
  while (!bytes.empty()) {
    const std::size_t used = size_ % kBlock;
    // A new block is due only when the mapped ones are exactly full. With size_ at 1048570,
    // appending 10 bytes puts 6 in block 0; size_ is then 1048576, used is 0 and 1 equals
    // blocks_.size(), so block 1 is mapped for the other 4.
    if (used == 0 && size_ / kBlock == blocks_.size()) {
      void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) {
        int err = errno;
        return Error("hold file part in memory: " + errnoText(err),
                     std::error_code(err, std::generic_category()));
      }
      blocks_.emplace_back(static_cast<char*>(block));
    }
    const std::size_t n = std::min(bytes.size(), kBlock - used);
    std::memcpy(blocks_[size_ / kBlock].get() + used, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
  return std::nullopt;
}

Status FileContent::spill(const std::string& dir) {
  if (onDisk()) return std::nullopt;
  auto file = TempFile::create(dir);
  if (!file.ok()) return file.error();
  for (std::uint64_t done = 0; done < size_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - done));
    if (auto err = writeAllTo(file->fd(), file->path(), {blocks_[done / kBlock].get(), n})) return err;
    done += n;
  }
  // Reached only after every byte was written: an earlier return leaves the blocks and size_
  // intact, and the local TempFile closes its descriptor.
  blocks_.clear();
  blocks_.shrink_to_fit();
  // From here onDisk() is true, and the write position stands at the end of the copied bytes,
  // where append continues.
  file_ = std::move(*file);
  return std::nullopt;
}

Error FileContent::failRead(Error e) const {
  if (!readFailure_) readFailure_ = e;
  return e;
}

Result<std::size_t> FileContent::readAt(std::uint64_t offset, std::span<char> out) const {
  // Also keeps the unsigned size_ - offset below from wrapping.
  if (offset >= size_) return std::size_t{0};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t got = 0;
  if (!onDisk()) {
    while (got < want) {
      const std::uint64_t at = offset + got;
      const std::size_t in = static_cast<std::size_t>(at % kBlock);
      const std::size_t n = std::min(want - got, kBlock - in);
      std::memcpy(out.data() + got, blocks_[at / kBlock].get() + in, n);
      got += n;
    }
    return got;
  }
  while (got < want) {
    ssize_t n = ::pread(file_.fd(), out.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return failRead(Error("read " + file_.path() + ": " + errnoText(err),
                            std::error_code(err, std::generic_category())));
    }
    // Without this, a file shorter than size_ would keep the loop spinning, as got would no longer
    // grow.
    if (n == 0) return failRead(Error("read " + file_.path() + ": unexpected EOF"));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace zemlo::platform::multipart
