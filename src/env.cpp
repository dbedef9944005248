/*
 * Gathers start-up settings from the environment and from dotenv files. loadEnv takes the
 * candidate paths from dotenvPaths and hands those that exist to the dotenv loader, in that order.
 * The executable's path and the working directory are read from the system once and cached, then
 * combined by besideExecutableFrom, which works on its arguments alone. Throughout these helpers
 * an empty string stands for unset or unknown.
 */
#include "env.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/sys/dotenv.h"
#include "platform/sys/files.h"
#include "platform/sys/paths.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace zemlo {
namespace {

std::string executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a zero size this call fails by design and stores the needed length in size, which gives
  // the second call enough room.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  // The needed length counts the terminating NUL, so the string is cut at the first one.
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
#else
  std::vector<char> buf(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink silently truncates, so a completely filled buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
#endif
}

std::string currentDir() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

// Both facts are taken once, while the process is still starting.
const std::string& startExecutable() {
  static const std::string path = executablePath();
  return path;
}

const std::string& startDir() {
  static const std::string dir = currentDir();
  return dir;
}

}  // namespace

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string getenvOr(const char* name, std::string_view fallback) {
  std::string value = getenvString(name);
  return value.empty() ? std::string(fallback) : value;
}

std::vector<std::string> dotenvPaths(std::string_view exeDir, std::string_view home) {
  return {expandHome("~/.config/tovrik/.env", home),
          exeDir.empty() ? std::string() : platform::joinPath({exeDir, ".env"})};
}

void loadEnv(std::string_view home) {
  for (const std::string& candidate : dotenvPaths(executableDir(), home)) {
    if (!platform::pathExists(candidate)) continue;
    (void)platform::loadDotenvFile(candidate);
  }
}

std::string expandHome(std::string_view path, std::string_view home) {
  // An empty home yields "" even for a path that does not start with "~/".
  if (home.empty()) return {};
  if (path.size() >= 2 && path.starts_with("~/")) {
    return platform::joinPath({home, path.substr(2)});
  }
  return std::string(path);
}

std::string besideExecutableFrom(std::string_view exePath, std::string_view startDir,
                                 std::string_view name) {
  if (exePath.empty()) return {};
  std::string exe(exePath);
  if (exe.front() != '/') {
    if (startDir.empty()) return {};
    // "./zemlo" started in "/opt/a" becomes "/opt/a/zemlo", whose directory is "/opt/a".
    if (exe.size() > 2 && exe.starts_with("./")) exe.erase(0, 2);
    exe = std::string(startDir) + "/" + exe;
  }
  return platform::joinPath({platform::dirName(exe), name});
}

std::string besideExecutable(std::string_view name) {
  return besideExecutableFrom(startExecutable(), startDir(), name);
}

std::string executableDir() {
  return besideExecutable("");
}

}  // namespace zemlo
