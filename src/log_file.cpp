/*
 * Sets up the log file at start-up: an oversized file is renamed first, then the path is opened
 * for appending and its descriptor given to the logger. Opening before the rename would leave the
 * descriptor on the renamed file.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/sys/logger.h"
#include "platform/net/net_error.h"
#include "platform/sys/paths.h"

namespace zemlo {
namespace {

void rotateIfOversized(const std::string& path) {
  struct stat st;
  // A missing file ends here too, and one of exactly kLogRotateBytes stays. The rename replaces an
  // earlier ".1.log", so one old file is kept.
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogRotateBytes) return;
  // A failed rename leaves the old file to be appended to.
  (void)std::rename(path.c_str(), (path + ".1.log").c_str());
}

}  // namespace

std::string logFilePath(std::string_view home) {
  return platform::joinPath({home, "Library", "Logs", "Tovrik-bridge.log"});
}

void initFileLog(std::string_view home) {
  std::string path = logFilePath(home);
  rotateIfOversized(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    platform::logf("warning: cannot open log file %s: open %s: %s", path.c_str(), path.c_str(),
                   platform::errnoText(err).c_str());
    return;
  }
  platform::logToStdoutAndFile(fd);
}

}  // namespace zemlo
