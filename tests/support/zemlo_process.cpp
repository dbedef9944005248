/*
 * Lays out a private directory tree for one zemlo run, spawns the binary there with an environment
 * built from scratch, and collects what it printed and logged. The constructor touches files only;
 * launch() builds the environment and creates process_, and start() adds the waiting for a server
 * that accepts connections. Accessors for output read through process_, which stays null until
 * launch(). The destructor hands the collected output and log files to the secret check.
 */
#include "support/zemlo_process.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/http_client.h"
#include "standin/ports.h"
#include "standin/wait.h"

namespace zemlo::test {

namespace fs = std::filesystem;

namespace {

// Returns 0 unless the whole text is a decimal number up to 65535, so "80x", "70000" and an empty
// text give 0. start() takes 0 as a port that cannot be reached.
std::uint16_t parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ZemloProcess::ZemloProcess(ZemloOptions options) : options_(std::move(options)) {
  if (options_.binary.empty()) throw std::invalid_argument("ZemloProcess: no binary given");
  home_ = root_.file("home");
  fs::create_directories(home_);
  fs::create_directories(root_.file("work"));
  if (options_.createLogDir) fs::create_directories(logDir());

  // besideDotenv forces the private bin directory even when copyBinary is off, since the file has
  // to land beside the executable and must not be written into the build directory.
  if (options_.copyBinary || options_.besideDotenv) {
    fs::create_directories(root_.file("bin"));
    binaryPath_ = root_.file("bin/zemlo");
    // A hard link is as good as a copy for "beside the executable" and costs
    // nothing; a copy is the fallback across file systems.
    std::error_code ec;
    fs::create_hard_link(options_.binary, binaryPath_, ec);
    if (ec) fs::copy_file(options_.binary, binaryPath_);
    if (options_.besideDotenv) writeFile(root_.file("bin/.env"), *options_.besideDotenv);
  } else {
    binaryPath_ = options_.binary;
  }
  if (options_.userDotenv) writeFile(home_ + "/.config/tovrik/.env", *options_.userDotenv);
}

ZemloProcess::~ZemloProcess() {
  // Members are destroyed after this body, so root_ is still there while the log files are read.
  if (!process_) return;
  expectNoSecret(output(), "zemlo's output");
  expectNoSecret(logText(), "zemlo's log file");
  expectNoSecret(readFileIfExists(rotatedLogPath()), "zemlo's rotated log file");
}

std::string ZemloProcess::binaryDir() const {
  return fs::path(binaryPath_).parent_path().string();
}

// env_ is rebuilt on each call, so a relaunch from start() gets a newly picked port instead of the
// lost one.
void ZemloProcess::launch() {
  if (process_) throw std::logic_error("ZemloProcess: already launched");
  env_.clear();
  env_["HOME"] = home_;
  if (options_.withKey) env_["DASHSCOPE_API_KEY"] = kFakeApiKey;
  auto given = options_.env.find("ZEMLO_PORT");
  if (given == options_.env.end()) {
    port_ = freeLoopbackPort();
    env_["ZEMLO_PORT"] = std::to_string(port_);
  } else {
    // The parsed value only serves port() and the connect check; the child gets the text as given,
    // even when it is malformed.
    port_ = parsePort(given->second);
  }
  // The order sets the precedence: defaults, then options_.env, then unsetEnv, so a name in both
  // options ends up absent.
  for (const auto& [k, v] : options_.env) env_[k] = v;
  for (const auto& k : options_.unsetEnv) env_.erase(k);

  ProcessOptions po;
  po.argv.push_back(binaryPath_);
  po.argv.insert(po.argv.end(), options_.args.begin(), options_.args.end());
  po.env = env_;
  po.workDir = root_.file("work");
  process_ = std::make_unique<Process>(std::move(po));
}

void ZemloProcess::start() {
  bool portChosenHere = options_.env.find("ZEMLO_PORT") == options_.env.end();
  // The port is picked before the child binds it, so another process can
  // take it in between; only then is a second try worth it.
  for (int attempt = 0;; ++attempt) {
    launch();
    // Both waits of an attempt share this deadline: with a 10 s limit, a start line after 3 s
    // leaves 7 s for the connect.
    auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
    };
    if (!process_->waitForOutput("zemlo listening on", left())) {
      throw std::runtime_error("zemlo did not log its start line\n" + describe());
    }
    auto loopback = boost::asio::ip::address_v4::loopback();
    // The polling also stops when the child exits, so running() is asked again afterwards to tell
    // a connection from an exit. Port 0 fails here without polling.
    bool up =
        port_ != 0 &&
        eventually(
            [&] {
              return !tryConnect(loopback, port_, std::chrono::seconds(1)) || !process_->running();
            },
            left()) &&
        process_->running();
    if (up) return;
    // Attempts 0 and 1 may be followed by another, which makes three launches at most.
    if (portChosenHere && attempt < 2 && !process_->running() &&
        process_->output().find("in use") != std::string::npos) {
      // launch() throws while process_ is set, so the dead child has to go first.
      process_.reset();
      continue;
    }
    throw std::runtime_error("zemlo does not accept connections on 127.0.0.1:" +
                             std::to_string(port_) + "\n" + describe());
  }
}

Process& ZemloProcess::process() {
  if (!process_) throw std::logic_error("ZemloProcess: not launched");
  return *process_;
}

std::string ZemloProcess::output() const {
  return process_ ? process_->output() : "";
}
std::string ZemloProcess::stdoutText() const {
  return process_ ? process_->stdoutText() : "";
}
std::string ZemloProcess::stderrText() const {
  return process_ ? process_->stderrText() : "";
}

std::optional<ExitStatus> ZemloProcess::wait(std::chrono::milliseconds timeout) {
  return process().wait(timeout);
}

// Searches the whole log on each poll, so text logged before the call counts too.
bool ZemloProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return logText().find(needle) != std::string::npos; }, timeout);
}

std::string ZemloProcess::describe() const {
  std::ostringstream os;
  os << "binary: " << binaryPath_ << "\nport: " << port_ << "\n";
  if (process_) {
    if (process_->running()) {
      // The zero time limit fetches the exit status without holding up the failure message.
      os << "state: running (pid " << process_->pid() << ")\n";
    } else if (auto st = process_->wait(std::chrono::milliseconds(0))) {
      os << "state: " << *st << "\n";
    }
    os << "--- stdout ---\n"
       << process_->stdoutText() << "--- stderr ---\n"
       << process_->stderrText() << "--- end ---\n";
  } else {
    os << "state: not launched\n";
  }
  return os.str();
}

}  // namespace zemlo::test
