#pragma once
// Questions about the file system that several units ask, and whole-file
// reads and writes.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

// True when something (a file, a directory, a link's target) is at path;
// "" is never there.
bool pathExists(const std::string& path);

// The whole file. Opened non-blocking, so that a FIFO where a file is
// expected reads as empty instead of stalling the event loop. Failures
// read "open PATH: ..." or "read PATH: ...".
Result<std::string> readWholeFile(const std::string& path);

// Writes all of bytes, finishing short writes and retrying interrupted
// ones; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

}  // namespace zemlo::platform
