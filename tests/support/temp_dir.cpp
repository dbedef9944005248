/*
 * Creates uniquely named directories that are deleted with their contents when the owning object
 * goes. An empty path_ marks an object that owns nothing, which is how a move hands over the duty
 * to delete. The file helpers turn failures into exceptions, while cleanup and the existence check
 * swallow theirs.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace zemlo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* root = ::getenv("TMPDIR");
  std::string base = (root != nullptr && *root != '\0') ? root : "/tmp";
  std::string pattern = base + "/zemlo-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy; pattern stays
  // intact for the error message.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // macOS hands out /var/... which is a symlink to /private/var/...
  path_ = fs::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload is used because a destructor must not throw.
  fs::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // old takes the current directory and deletes it when the block ends. Without the self check,
    // a self-move would delete the directory still in use.
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string TempDir::file(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

void writeFile(const std::string& path, std::string_view content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late error such as a full disk shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readFileIfExists(const std::string& path) {
  return fileExists(path) ? readFile(path) : std::string();
}

std::uintmax_t fileSize(const std::string& path) {
  return fs::file_size(path);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // An error while checking also counts as not existing.
  return fs::exists(path, ec);
}

void setModifiedTime(const std::string& path, std::chrono::sys_time<std::chrono::nanoseconds> t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the nanoseconds non-negative before 1970: -0.25 s becomes -1 s plus
  // 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>((since - secs).count());
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

void touchNow(const std::string& path) {
  setModifiedTime(path, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now()));
}

}  // namespace zemlo::test
