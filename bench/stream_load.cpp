// Load generator for the live stream: N real-time sessions through a zemlo
// binary to a local stand-in upstream, and the same traffic sent straight to
// the stand-in as the reference. Prints the latency zemlo adds per direction,
// its CPU time and system calls per forwarded chunk, its memory per open
// session and the message counts, each next to its target.
//
// With --baseline PATH a second binary is measured in the same run: rounds of
// direct, baseline, new, each zemlo a fresh process, so both columns see the
// same machine load.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.h"
#include "stream_report.h"
#include "stream_traffic.h"
#include "support/zemlo_process.h"
#include "syscall_count.h"

namespace {

using namespace zemlo;
using namespace zemlo::bench;
using namespace std::chrono_literals;

// The counting window: from this long after go, for this long, within the streaming.
constexpr auto kCountFrom = 3s;
constexpr auto kCountFor = 5s;

struct Options {
  int sessions = 200;
  int seconds = 20;
  int rounds = 0;  // 0: 2 with a baseline, else 1
  std::string binary = ZEMLO_BINARY;
  std::string baseline;  // none when empty
};

constexpr const char* kUsage =
    "usage: stream_load [--sessions N] [--seconds S] [--rounds R] [--binary PATH] "
    "[--baseline PATH]";

int positive(std::string_view name, std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
    throw std::invalid_argument(std::string(name) + ": not a positive number: " + std::string(s));
  }
  return v;
}

std::string executable(std::string_view name, std::string path) {
  if (access(path.c_str(), X_OK) != 0) {
    throw std::invalid_argument(std::string(name) + ": not an executable file: " + path);
  }
  return path;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(kUsage);
    std::string_view v = argv[++i];
    if (a == "--sessions") {
      o.sessions = positive(a, v);
    } else if (a == "--seconds") {
      o.seconds = positive(a, v);
    } else if (a == "--rounds") {
      o.rounds = positive(a, v);
    } else if (a == "--binary") {
      o.binary = executable(a, std::string(v));
    } else if (a == "--baseline") {
      o.baseline = executable(a, std::string(v));
    } else {
      throw std::invalid_argument(kUsage);
    }
  }
  if (o.rounds == 0) o.rounds = o.baseline.empty() ? 1 : 2;
  return o;
}

// The git description of the tree this bench was built from.
std::string gitDescription() {
  std::string command = "git -C '" ZEMLO_SOURCE_DIR "' describe --always --dirty 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "unknown" : out;
}

// The counting window within a streaming of `seconds` that starts at go; it
// ends half a second before the last chunks so perf is gone before the end.
std::pair<Clock::time_point, Clock::time_point> countWindow(Clock::time_point go, int seconds) {
  auto streaming = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds));
  auto from = std::min<Clock::duration>(kCountFrom, streaming * 3 / 10);
  auto to = std::min<Clock::duration>(from + kCountFor, streaming - 500ms);
  return {go + from, go + to};
}

// zemlo's own account of trouble, with repeats grouped.
std::map<std::string, int> troubleLines(const std::string& log) {
  std::istringstream in(log);
  std::map<std::string, int> trouble;
  for (std::string line; std::getline(in, line);) {
    bool bad = line.find("error") != std::string::npos || line.find("ended") != std::string::npos ||
               line.find("fail") != std::string::npos;
    if (!bad) continue;
    // Drops the "YYYY/MM/DD hh:mm:ss " prefix so repeats group together.
    std::string key = line.size() > 20 ? line.substr(20) : line;
    ++trouble[key.substr(0, 160)];
  }
  return trouble;
}

// A fresh zemlo process of binary: one warm-up session, the idle reading,
// then the load with its system calls counted.
ZemloRun measureZemlo(Traffic& traffic, const std::string& binary, const Options& opt, int chunks) {
  test::ZemloOptions zo;
  zo.binary = binary;
  test::pointAtCloud(zo, traffic.standInHost(), traffic.caFile());
  test::ZemloProcess zemlo(zo);
  zemlo.start();
  ZemloRun r;
  r.pid = zemlo.process().pid();
  // One short session first, so one-time set-up is not charged to sessions.
  r.warm = traffic.viaZemlo(1, 5, zemlo.port(), r.pid);
  std::this_thread::sleep_for(500ms);
  r.idleKiB = vmRssKiB(r.pid);
  r.idleFds = descriptorCount(r.pid);
  SyscallCounter counter(r.pid, [&traffic] { return traffic.appendsReceived(); });
  r.load = traffic.viaZemlo(opt.sessions, chunks, zemlo.port(), r.pid, [&](Clock::time_point go) {
    auto [from, to] = countWindow(go, opt.seconds);
    counter.schedule(from, to);
  });
  r.syscalls = counter.finish();
  r.alive = zemlo.process().running();
  r.trouble = troubleLines(zemlo.stdoutText() + zemlo.stderrText());
  return r;
}

void printHeader(const Options& opt, const std::string& command, int chunks) {
  std::printf("zemlo stream load\n");
  std::printf("machine: %s\n", machine().c_str());
  std::printf("command: %s\n", command.c_str());
  std::printf("git: %s (the tree this bench was built from, %s)\n", gitDescription().c_str(),
              ZEMLO_SOURCE_DIR);
  if (!opt.baseline.empty()) std::printf("baseline: %s\n", opt.baseline.c_str());
  std::printf("new: %s\n", opt.binary.c_str());
  std::printf(
      "rounds: %d, each a direct run (the clients straight to the stand-in, the reference for "
      "added latency in that round)%s; each zemlo a fresh process with its own warm-up session "
      "and idle reading\n",
      opt.rounds, opt.baseline.empty() ? ", then new" : ", then baseline, then new");
  std::printf(
      "traffic: %d sessions x %d s, a %zu-byte loud PCM chunk every 100 ms per session "
      "(%d chunks each, %d in all per run), phases spread over 100 ms\n",
      opt.sessions, opt.seconds, kChunkBytes, chunks, chunks * opt.sessions);
  std::printf(
      "stand-in: lean one in this process (Beast async TLS WebSocket server, one "
      "io_context on one thread, leaf from the test CA). FakeCloud not used: its session "
      "scripts run a thread each and share one condition variable, so every message would "
      "wake all %d script threads\n",
      opt.sessions);
  std::printf(
      "clients: one io_context on one thread in this process; latency stamps are "
      "steady-clock times carried in the chunk's PCM and the partial's text\n");
  auto [from, to] = countWindow(Clock::time_point{}, opt.seconds);
  std::printf(
      "system calls: perf stat tracepoint counters (raw_syscalls:sys_enter and "
      "syscalls:sys_enter_<call>) on zemlo from %.1f to %.1f s after go, over the chunks the "
      "stand-in received meanwhile; perf starts 1 s before and stops just after, and CPU per "
      "chunk leaves that span out\n",
      std::chrono::duration<double>(from.time_since_epoch()).count(),
      std::chrono::duration<double>(to.time_since_epoch()).count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
  Options opt = parse(argc, argv);
  const int chunks = opt.seconds * static_cast<int>(1s / kChunkPeriod);
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
  printHeader(opt, command, chunks);

  ReportSetup setup{{}, !opt.baseline.empty(), opt.sessions, chunks};
  std::vector<std::string> binaries;
  if (setup.withBaseline) {
    setup.columns.push_back("baseline");
    binaries.push_back(opt.baseline);
  }
  setup.columns.push_back("new");
  binaries.push_back(opt.binary);

  Traffic traffic;
  std::vector<Round> rounds(static_cast<std::size_t>(opt.rounds));
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    rounds[i].direct = traffic.direct(opt.sessions, chunks);
    for (std::size_t c = 0; c < binaries.size(); ++c) {
      std::fprintf(stderr, "round %zu of %zu: %s\n", i + 1, rounds.size(),
                   setup.columns[c].c_str());
      rounds[i].runs.push_back(measureZemlo(traffic, binaries[c], opt, chunks));
    }
  }
  printReport(rounds, setup);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "stream_load: %s\n", e.what());
  return 1;
}
