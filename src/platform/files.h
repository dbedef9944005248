#pragma once
// Questions about the file system that several units ask.
#include <string>

namespace zemlo::platform {

// True when something (a file, a directory, a link's target) is at path;
// "" is never there.
bool pathExists(const std::string& path);

}  // namespace zemlo::platform
