#pragma once
// Runs a child process with an explicit argv and a clean environment, and
// captures its standard output and standard error separately.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zemlo::test {

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is the program path; no PATH search
  std::map<std::string, std::string> env;  // the child's whole environment
  std::string workDir;                     // "" keeps the current one
  // Linux: the child gets SIGKILL when the thread that started it ends, so a
  // crashed test leaves no server behind. Start long-lived children from a
  // thread that outlives them, or turn this off.
  bool dieWithParent = true;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool exitedWith(int c) const { return signal == 0 && code == c; }
  std::string toString() const;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

enum class Stream { kStdout, kStderr, kEither };

class Process {
 public:
  // Starts the child; throws when it cannot be started (including a failed exec).
  explicit Process(ProcessOptions options);
  // Kills and reaps a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Both streams in the order the chunks arrived.
  std::string output() const;

  // True once needle shows up; false on timeout or when the stream ended
  // without it.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     Stream stream = Stream::kEither);

  // The exit status, once the child has ended and its output is drained;
  // nullopt when it still runs after timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();

  void sendSignal(int sig);
  // SIGKILL and reap.
  void kill();

 private:
  struct Capture {
    std::string text;
    bool eof = false;
  };

  void readLoop(int fd, Capture* capture);
  bool reap(bool block);
  void drain(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int outFd_ = -1;
  int errFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Capture out_;
  Capture err_;
  std::string combined_;
  bool stop_ = false;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace zemlo::test
