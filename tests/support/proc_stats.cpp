#include "support/proc_stats.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace zemlo::test {
namespace fs = std::filesystem;

namespace {
fs::path fdDir(pid_t pid) {
  return fs::path("/proc") / std::to_string(pid) / "fd";
}
}  // namespace

std::optional<std::size_t> openDescriptorCount(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(fdDir(pid), ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) return std::nullopt;
  return count;
}

std::optional<std::size_t> waitForDescriptorsAtMost(pid_t pid, std::size_t limit,
                                                    std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto count = openDescriptorCount(pid);
    if (!count || *count <= limit || std::chrono::steady_clock::now() >= until) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string describeDescriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(fdDir(pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    auto target = fs::read_symlink(it->path(), linkEc);
    out += it->path().filename().string() + " -> " + (linkEc ? "?" : target.string()) + "\n";
  }
  return out;
}

std::optional<long> residentKib(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace zemlo::test
