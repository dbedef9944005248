/*
 * Runs perf against one process on a background thread and turns its output into system call
 * counts for a bounded time window. schedule() starts the thread, count() takes it through the
 * stages of launch, enable, disable and stop, and finish() cuts a wait short, joins the thread and
 * hands back the result. Control carries the enable and disable commands to perf over two fifos,
 * and parseCounts() reads the file perf writes as it exits. result_ is filled without the mutex,
 * which guards only stop_, so it may be read only after the join. Failures end up as text in its
 * unavailable field.
 */
#include "syscall_count.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zemlo::bench {
namespace {

using namespace std::chrono_literals;

// perf's start-up takes about 0.1 s; it is started this long before the window.
constexpr auto kLead = 1s;
constexpr auto kAckTimeout = 5s;
constexpr std::string_view kCallPrefix = "syscalls:sys_enter_";

// Returns the first executable match in PATH order, or "" when there is none. An empty PATH entry
// stands for the current directory, as in a shell.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The tracefs events directory, wherever it is mounted; "" when none is readable.
std::string eventsDir() {
  for (const char* dir : {"/sys/kernel/tracing/events", "/sys/kernel/debug/tracing/events"}) {
    if (isDirectory(std::string(dir) + "/syscalls")) return dir;
  }
  return "";
}

// The -e list: the total, then each counted call this kernel has a tracepoint for
// (perf refuses the whole list when one is unknown). One group, so that all are
// switched on and off together and the calls add up to the total.
std::string eventList(std::vector<std::string>& missing) {
  // parseCounts() looks for this exact event name to find the total, so the two must change
  // together.
  std::string events = "raw_syscalls:sys_enter";
  std::string dir = eventsDir();
  for (const char* call : kCountedCalls) {
    if (!dir.empty() && isDirectory(dir + "/syscalls/sys_enter_" + call)) {
      events += "," + std::string(kCallPrefix) + call;
    } else {
      missing.emplace_back(call);
    }
  }
  return "{" + events + "}";
}

// The first lines of perf's complaint, on one line.
std::string brief(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  int lines = 0;
  for (std::string line; lines < 2 && std::getline(in, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    out += (lines++ ? " " : "") + line;
  }
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out.empty() ? "no message" : out;
}

// perf's --control fifos. Opened read-write, which never blocks on a fifo,
// so a perf that died early cannot hang the bench.
class Control {
 public:
  explicit Control(const std::string& dir) : ctlPath_(dir + "/ctl"), ackPath_(dir + "/ack") {
    if (mkfifo(ctlPath_.c_str(), 0600) != 0 || mkfifo(ackPath_.c_str(), 0600) != 0) {
      throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
    }
    ctl_ = open(ctlPath_.c_str(), O_RDWR | O_CLOEXEC);
    // Non-blocking, so the read in command() cannot hang; poll() does the waiting there, with a
    // time limit.
    ack_ = open(ackPath_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (ctl_ < 0 || ack_ < 0)
      throw std::runtime_error(std::string("open fifo: ") + std::strerror(errno));
  }
  ~Control() {
    if (ctl_ >= 0) close(ctl_);
    if (ack_ >= 0) close(ack_);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  std::string option() const { return "fifo:" + ctlPath_ + "," + ackPath_; }

  // Sends a command and waits for perf's "ack".
  bool command(std::string_view word) {
    std::string line = std::string(word) + "\n";
    if (write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    pollfd p{ack_, POLLIN, 0};
    // Anything but 1 is a failure: 0 is the timeout, -1 an error.
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kAckTimeout).count())) != 1) {
      return false;
    }
    char buf[16];
    ssize_t n = read(ack_, buf, sizeof buf);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("ack");
  }

 private:
  std::string ctlPath_, ackPath_;
  int ctl_ = -1, ack_ = -1;
};

// Accepts a field only if all of it is a decimal integer: "1500" gives 1500, while "", "12x" and
// perf's "<not counted>" give nullopt, which keeps an absent count distinct from a real 0.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// perf stat -x, lines: count,unit,event,running time,share,...
void parseCounts(const std::string& text, SyscallWindow& w) {
  std::istringstream in(text);
  bool sawTotal = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() < 3) continue;
    auto count = number(f[0]);
    if (f[2] == "raw_syscalls:sys_enter") {
      if (!count) w.unavailable = "perf gave no total: " + line;
      w.total = count.value_or(0);
      sawTotal = true;
    } else if (count && std::string_view(f[2]).starts_with(kCallPrefix)) {
      // "42,,syscalls:sys_enter_read,..." becomes {"read", 42}. A call whose count is not a number
      // is left out here and does not join w.missing either.
      w.calls.emplace_back(f[2].substr(kCallPrefix.size()), *count);
    }
  }
  if (!sawTotal && w.unavailable.empty()) w.unavailable = "perf printed no counts";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

double SyscallWindow::seconds() const {
  return std::chrono::duration<double>(disabled.at - enabled.at).count();
}

SyscallCounter::SyscallCounter(pid_t pid, std::function<std::int64_t()> chunksSoFar)
    : pid_(pid), chunksSoFar_(std::move(chunksSoFar)) {}

// Joins the thread, since destroying a joinable std::thread would terminate the program.
SyscallCounter::~SyscallCounter() {
  finish();
}

// Call at most once, and before finish(): assigning over a running thread terminates the program,
// and stop_ is never cleared. An exception must not leave the thread function, so it becomes the
// reason for having no counts.
void SyscallCounter::schedule(Clock::time_point from, Clock::time_point to) {
  thread_ = std::thread([this, from, to] {
    try {
      count(from, to);
    } catch (const std::exception& e) {
      result_.unavailable = e.what();
    }
  });
}

SyscallWindow SyscallCounter::finish() {
  {
    // Setting stop_ under the lock keeps the wake-up from falling between the waiter's check and
    // its sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  } else if (result_.unavailable.empty() && !result_.enabled.taken()) {
    result_.unavailable = "no counting window was scheduled";
  }
  return result_;
}

bool SyscallCounter::sleepUntil(Clock::time_point t) {
  std::unique_lock lock(mu_);
  // wait_until() returns the predicate's value, so reaching t with stop_ still false yields true.
  // A t already past returns at once.
  return !cv_.wait_until(lock, t, [this] { return stop_; });
}

Mark SyscallCounter::mark() const {
  return {Clock::now(), chunksSoFar_(), cpuTicks(pid_)};
}

void SyscallCounter::count(Clock::time_point from, Clock::time_point to) {
  auto& w = result_;
  std::string perf = findOnPath("perf");
  if (perf.empty()) {
    w.unavailable = "perf not found in PATH";
    return;
  }
  std::string events = eventList(w.missing);
  if (!sleepUntil(from - kLead)) {
    w.unavailable = "the run ended before the counting window";
    return;
  }
  // Declared before proc, so the fifos and their directory outlive the perf process object.
  test::TempDir dir;
  Control control(dir.path());
  std::string csv = dir.path() + "/counts.csv";
  test::ProcessOptions po;
  po.argv = {perf, "stat", "-x,", "-D",   "-1", "--control",         control.option(),
             "-o", csv,    "-e",  events, "-p", std::to_string(pid_)};
  po.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  w.launched = mark();
  test::Process proc(po);
  // SIGINT makes perf stat write its counts and exit, so this must come before the file is read.
  // It is killed if it has not exited within 10 s.
  auto stopPerf = [&] {
    proc.sendSignal(SIGINT);
    if (!proc.wait(10s)) proc.kill();
    w.stopped = mark();
  };
  // With -D -1 perf says so once its counters are open.
  if (!proc.waitForOutput("Events disabled", 10s, test::Stream::kStderr)) {
    stopPerf();
    w.unavailable = "perf did not start counting: " + brief(proc.stderrText());
    return;
  }
  if (!sleepUntil(from)) {
    stopPerf();
    w.unavailable = "the run ended before the counting window";
    return;
  }
  if (!control.command("enable")) {
    stopPerf();
    w.unavailable = "perf did not confirm enable: " + brief(proc.stderrText());
    return;
  }
  // Both window marks are taken after perf's ack, so each lags the actual switch by a similar
  // small delay and seconds() stays close to the counted span.
  w.enabled = mark();
  sleepUntil(to);  // cut short when the run ends first
  bool disabled = control.command("disable");
  w.disabled = mark();
  // Comes before the check so that perf is ended whether or not it confirmed the disable.
  stopPerf();
  if (!disabled) {
    w.unavailable = "perf did not confirm disable: " + brief(proc.stderrText());
    return;
  }
  parseCounts(readFile(csv), w);
}

}  // namespace zemlo::bench
