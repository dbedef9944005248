#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zemlo::test {

namespace {

void makePipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
#else
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void childFail(int reportFd, int err) {
  ssize_t n = ::write(reportFd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// Sockets the test process opened (asio does not mark them close-on-exec)
// must not leak into the child, or later fd checks on it see them.
void closeInheritedFds(int keepFd, long maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, 3U, static_cast<unsigned>(keepFd - 1), 0U) == 0 &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keepFd + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  for (long fd = 3; fd < maxFd; ++fd) {
    if (fd != keepFd) ::close(static_cast<int>(fd));
  }
}

}  // namespace

std::string ExitStatus::toString() const {
  std::ostringstream os;
  if (signal != 0) {
    os << "killed by signal " << signal;
  } else {
    os << "exit code " << code;
  }
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
  return os << s.toString();
}

Process::Process(ProcessOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("Process: empty argv");

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> envText;
  for (const auto& [k, v] : options.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argvp;
  for (auto& s : options.argv) argvp.push_back(s.data());
  argvp.push_back(nullptr);
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd <= 0 || maxFd > 65536) maxFd = 65536;

  int outPipe[2], errPipe[2], reportPipe[2];
  makePipe(outPipe);
  makePipe(errPipe);
  makePipe(reportPipe);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  [[maybe_unused]] pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    if (options.dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(errPipe[1], 2) < 0) {
      childFail(reportPipe[1], errno);
    }
    closeInheritedFds(reportPipe[1], maxFd);
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) {
      childFail(reportPipe[1], errno);
    }
    ::execve(argvp[0], argvp.data(), envp.data());
    childFail(reportPipe[1], errno);
  }

  int forkErr = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(reportPipe[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(reportPipe[0]);
    throw std::system_error(forkErr, std::generic_category(), "fork");
  }
  pid_ = pid;

  // The report pipe closes on a successful exec; otherwise it carries errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(reportPipe[0]);

  if (n > 0) {
    reap(true);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::system_error(childErr, std::generic_category(), "exec " + options.argv[0]);
  }

  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  outReader_ = std::thread([this] { readLoop(outFd_, &out_); });
  errReader_ = std::thread([this] { readLoop(errFd_, &err_); });
}

Process::~Process() {
  if (!status_) kill();
  drain(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::readLoop(int fd, Capture* capture) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    // A grandchild could hold the pipe open forever; polling lets the
    // destructor stop this thread anyway.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    capture->text.append(buf, static_cast<std::size_t>(n));
    combined_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  capture->eof = true;
  cv_.notify_all();
}

std::string Process::stdoutText() const {
  std::lock_guard lock(mu_);
  return out_.text;
}

std::string Process::stderrText() const {
  std::lock_guard lock(mu_);
  return err_.text;
}

std::string Process::output() const {
  std::lock_guard lock(mu_);
  return combined_;
}

bool Process::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                            Stream stream) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    bool inOut = stream != Stream::kStderr && out_.text.find(needle) != std::string::npos;
    bool inErr = stream != Stream::kStdout && err_.text.find(needle) != std::string::npos;
    return inOut || inErr;
  };
  auto ended = [&] {
    switch (stream) {
      case Stream::kStdout:
        return out_.eof;
      case Stream::kStderr:
        return err_.eof;
      case Stream::kEither:
        return out_.eof && err_.eof;
    }
    return true;
  };
  cv_.wait_for(lock, timeout, [&] { return found() || ended(); });
  return found();
}

bool Process::reap(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  return true;
}

void Process::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return out_.eof && err_.eof; });
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever the child wrote last should be visible to the caller.
  drain(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  return status_;
}

bool Process::running() {
  return !reap(false);
}

void Process::sendSignal(int sig) {
  if (!reap(false)) ::kill(pid_, sig);
}

void Process::kill() {
  if (reap(false)) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

}  // namespace zemlo::test
