// Time from process start to the first answered "/health", and resident
// memory once idle. Prints medians over repeated starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// One attempt on a fresh connection. A refused connection, a failed read or another status gives
// false, so the caller can simply try again.
bool healthAnswers(unsigned short port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return false;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  char buf[512];
  // A single read is enough as the status line comes first; on an error n is 0 and the check below
  // fails.
  std::size_t n = s.read_some(asio::buffer(buf), ec);
  return n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding after the colon and stops at the unit, leaving the number in KiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper of the two middle values: for 30 runs, index 15, the
  // 16th smallest.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  // Another zemlo binary may be given, to compare builds in the same session.
  const char* binary = argc > 2 ? argv[2] : ZEMLO_BINARY;
  unsigned short port = 18931;
  char home[] = "/tmp/zemlo-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  std::string homeVar = std::string("HOME=") + home;
  std::string portVar = "ZEMLO_PORT=" + std::to_string(port);
  std::vector<double> readyMs, rss;
  for (int i = 0; i < runs; ++i) {
    std::string key = "DASHSCOPE_API_KEY=bench-not-a-key";
    char* args[] = {const_cast<char*>(binary), nullptr};
    // The child gets just these three variables, not the caller's environment, so settings in the
    // shell don't affect the figures.
    char* env[] = {homeVar.data(), portVar.data(), key.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = Clock::now();
    if (posix_spawn(&pid, binary, &fa, nullptr, args, env) != 0) return 1;
    // Polls without a pause, so the measured time is at most about one attempt too long. After
    // five seconds the bench gives up with exit code 2.
    while (!healthAnswers(port)) {
      if (Clock::now() - start > std::chrono::seconds(5)) return 2;
    }
    readyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss.push_back(static_cast<double>(rssKiB(pid)));
    kill(pid, SIGKILL);
    // Waiting until the killed process is gone matters because the next run uses the same port: a
    // survivor could answer its health check and cut its time short.
    waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  std::printf("runs: %d\nready (spawn to first 200 on /health), median: %.2f ms\n", runs,
              median(readyMs));
  std::printf("idle RSS after one request, median: %.0f KiB\n", median(rss));
  return 0;
}
