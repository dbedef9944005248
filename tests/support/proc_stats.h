#pragma once
// Another process's open descriptors and memory, read from /proc, so tests
// can check that a session leaves nothing behind and that memory stays bounded.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zemlo::test {

// The number of entries in /proc/<pid>/fd; none when it cannot be read.
std::optional<std::size_t> openDescriptorCount(pid_t pid);

// Polls until the process holds at most limit descriptors; the last count
// seen (none when unreadable). Descriptors close a little after a session's
// last message, so a single reading would race.
std::optional<std::size_t> waitForDescriptorsAtMost(pid_t pid, std::size_t limit,
                                                    std::chrono::milliseconds timeout);

// "fd -> target" lines, for failure messages.
std::string describeDescriptors(pid_t pid);

// VmRSS in KiB; none when it cannot be read.
std::optional<long> residentKib(pid_t pid);

}  // namespace zemlo::test
