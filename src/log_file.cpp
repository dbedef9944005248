#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "env.h"
#include "platform/logger.h"
#include "platform/paths.h"

namespace zemlo {
namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void rotateIfOversized(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateBytes) return;
  // A failed rename leaves the old file to be appended to.
  (void)std::rename(path.c_str(), (path + ".1.log").c_str());
}

}  // namespace

void initFileLog() {
  // HOME is read directly: without it the path is relative to the working
  // directory.
  std::string path = platform::joinPath({getenvString("HOME"), "Library", "Logs",
                                         "Tovrik-bridge.log"});
  rotateIfOversized(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    platform::logf("warning: cannot open log file %s: open %s: %s", path.c_str(), path.c_str(),
                   errnoText(err).c_str());
    return;
  }
  platform::logToStdoutAndFile(fd);
}

}  // namespace zemlo
