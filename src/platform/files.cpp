/*
 * Asks stat(), so a failure of any kind, even denied access, reads as absent.
 */
#include "platform/files.h"

#include <sys/stat.h>

namespace zemlo::platform {

bool pathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace zemlo::platform
