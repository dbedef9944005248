#pragma once
// Runs the zemlo binary in a sandbox of its own: a temporary HOME, a free
// loopback port, a clean environment and, by default, a copy of the binary in
// a temporary directory so a stray ".env" beside the built binary is never read.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/secret_watch.h"
#include "support/temp_dir.h"

namespace zemlo::test {

inline constexpr const char* kDefaultModel = "qwen3-asr-flash-realtime";

struct ZemloOptions {
  std::string binary;  // path of the built zemlo
  // Set over the defaults (HOME, ZEMLO_PORT, and DASHSCOPE_API_KEY when withKey).
  std::map<std::string, std::string> env;
  std::vector<std::string> unsetEnv;  // defaults to leave out entirely
  bool withKey = true;
  bool createLogDir = true;                 // $HOME/Library/Logs
  bool copyBinary = true;                   // run from <temp>/bin/zemlo
  std::optional<std::string> besideDotenv;  // <temp>/bin/.env
  std::optional<std::string> userDotenv;    // $HOME/.config/tovrik/.env
  std::vector<std::string> args;
  std::chrono::milliseconds startTimeout{10000};
};

#ifdef ZEMLO_BINARY
// Options that run the binary this test executable was built against.
static inline ZemloOptions zemloOptions() {
  ZemloOptions o;
  o.binary = ZEMLO_BINARY;
  return o;
}
#endif

// Points zemlo at a stand-in cloud: its host, and a CA file it trusts.
inline void pointAtCloud(ZemloOptions& options, const std::string& cloudHost,
                         const std::string& caFile) {
  options.env["DASHSCOPE_HOST"] = cloudHost;
  options.env["SSL_CERT_FILE"] = caFile;
}

class ZemloProcess {
 public:
  // Lays out the sandbox; nothing runs yet, so a test can still add files.
  explicit ZemloProcess(ZemloOptions options);
  ~ZemloProcess();
  ZemloProcess(const ZemloProcess&) = delete;
  ZemloProcess& operator=(const ZemloProcess&) = delete;

  // Launches and returns once the server answers TCP connects on
  // 127.0.0.1:port(); throws with the output when it does not.
  void start();
  // Launches without waiting, for runs that are expected to stop.
  void launch();

  std::uint16_t port() const { return port_; }
  const std::string& root() const { return root_.path(); }
  const std::string& home() const { return home_; }
  const std::string& binaryPath() const { return binaryPath_; }
  std::string binaryDir() const;
  std::string logDir() const { return home_ + "/Library/Logs"; }
  std::string logPath() const { return logDir() + "/Tovrik-bridge.log"; }
  std::string rotatedLogPath() const { return logDir() + "/Tovrik-bridge.log.1.log"; }
  std::string logText() const { return readFileIfExists(logPath()); }
  // The environment the child got.
  const std::map<std::string, std::string>& env() const { return env_; }

  Process& process();
  std::string output() const;
  std::string stdoutText() const;
  std::string stderrText() const;
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Polls the log file until it contains needle.
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // What happened so far, for failure messages.
  std::string describe() const;

 private:
  ZemloOptions options_;
  TempDir root_;
  std::string home_;
  std::string binaryPath_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> process_;
};

}  // namespace zemlo::test
