#pragma once
// The load bench's report: one table with a column per binary and, in each
// cell, every round's figure; then the targets and whatever went wrong.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "stream_traffic.h"
#include "syscall_count.h"

namespace zemlo::bench {

// One zemlo process's measured run.
struct ZemloRun {
  pid_t pid = 0;
  Outcome warm, load;
  long idleKiB = -1, idleFds = -1;  // after the warm-up session
  bool alive = false;               // still running after the load
  SyscallWindow syscalls;
  std::map<std::string, int> trouble;  // log lines mentioning error/ended/fail, and how often
};

struct Round {
  Outcome direct;
  std::vector<ZemloRun> runs;  // one per binary, in column order
};

struct ReportSetup {
  std::vector<std::string> columns;  // "baseline", "new"
  bool withBaseline = false;         // runs[0] is the baseline's
  int sessions = 0;
  int chunks = 0;  // per session
};

// Prints the report; returns false when a target was missed.
bool printReport(std::vector<Round>& rounds, const ReportSetup& setup);

}  // namespace zemlo::bench
