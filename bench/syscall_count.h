#pragma once
// Counts another process's system calls over a time window with perf's
// tracepoint counters: the total (raw_syscalls:sys_enter) and one counter per
// call of interest. Counting costs the process little, unlike strace, which
// stops it at every call. perf is attached only for about the window, so the
// rest of a run is measured without it.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_traffic.h"

namespace zemlo::bench {

// The calls counted one by one, in report order.
inline constexpr const char* kCountedCalls[] = {
    "epoll_wait", "epoll_pwait", "futex", "recvmsg",   "recvfrom",        "read",
    "sendmsg",    "sendto",      "write", "epoll_ctl", "timerfd_settime", "io_uring_enter"};

// A moment of the run: the chunks forwarded and the process's CPU so far.
struct Mark {
  Clock::time_point at{};
  std::int64_t chunks = 0;
  CpuTicks cpu;
  bool taken() const { return at != Clock::time_point{}; }
};

struct SyscallWindow {
  std::string unavailable;  // why there are no counts; empty when counted
  std::int64_t total = 0;
  std::vector<std::pair<std::string, std::int64_t>> calls;  // kCountedCalls this kernel has
  std::vector<std::string> missing;                         // kCountedCalls it lacks
  Mark launched, enabled, disabled, stopped;                // perf's span and its window

  bool counted() const { return unavailable.empty(); }
  std::int64_t chunks() const { return disabled.chunks - enabled.chunks; }
  double seconds() const;
};

class SyscallCounter {
 public:
  // chunksSoFar reads the forwarded-chunk count; it is called on another thread.
  SyscallCounter(pid_t pid, std::function<std::int64_t()> chunksSoFar);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  // Counts from `from` to `to`, starting perf a moment before `from`.
  void schedule(Clock::time_point from, Clock::time_point to);
  // Ends a window still open, and returns the counts.
  SyscallWindow finish();

 private:
  void count(Clock::time_point from, Clock::time_point to);
  // Sleeps until t; false when finish() came first.
  bool sleepUntil(Clock::time_point t);
  Mark mark() const;

  const pid_t pid_;
  std::function<std::int64_t()> chunksSoFar_;
  SyscallWindow result_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zemlo::bench
