// zemlo-standin: a stand-in for the cloud on 127.0.0.1 over TLS, for trying
// zemlo without an account. It prints the two settings that point zemlo at
// it and serves until it is interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/wav.h"
#include "env.h"
#include "platform/sys/logger.h"
#include "platform/sys/paths.h"
#include "standin/fake_cloud.h"
#include "standin/scripted.h"
#include "standin/test_ca.h"

namespace {

using namespace zemlo;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: zemlo-standin [--port N] [--rtt MS] [--state-dir DIR] [--reject-key]\n"
    "       zemlo-standin write-sample FILE\n"
    "\n"
    "Plays the DashScope cloud on 127.0.0.1 over TLS: the realtime, one-shot and\n"
    "chat endpoints. It recognises no speech: it answers with how many loud 100 ms\n"
    "chunks it heard (\"sentence 1: 10 loud chunks\"), and refines text by tidying\n"
    "its spaces, capital and full stop.\n"
    "\n"
    "It prints the two settings that point zemlo at it, then serves until\n"
    "interrupted:\n"
    "  DASHSCOPE_HOST=127.0.0.1:PORT\n"
    "  SSL_CERT_FILE=STATE_DIR/ca.pem\n"
    "\n"
    "  --port N         listen on port N (default: any free port)\n"
    "  --rtt MS         seem MS milliseconds of round trip away: every byte waits\n"
    "                   half of it each way, a new connection one more (default 0)\n"
    "  --state-dir DIR  where its certificate authority is kept (made on first\n"
    "                   start; default $XDG_STATE_HOME/zemlo-standin, else\n"
    "                   ~/.local/state/zemlo-standin)\n"
    "  --reject-key     refuse every call as if the account key were wrong\n"
    "\n"
    "write-sample FILE writes 3.5 s of 16 kHz, 16-bit mono audio (silence and two\n"
    "tones) that the stand-in hears as two sentences of 10 loud chunks.\n";

// Wrong use exits with 2 and a failure at run time with 1, so a calling script can tell them
// apart.
int usageError(const std::string& message) {
  std::cerr << "zemlo-standin: " << message << " (see zemlo-standin --help)\n";
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "zemlo-standin: " << message << "\n";
  return 1;
}

// A variable with an empty value counts as not set: an empty XDG_STATE_HOME falls through to HOME.
Result<std::string> defaultStateDir() {
  std::string xdg = getenvString("XDG_STATE_HOME");
  if (!xdg.empty()) return platform::joinPath({xdg, "zemlo-standin"});
  std::string home = getenvString("HOME");
  if (!home.empty()) return platform::joinPath({home, ".local", "state", "zemlo-standin"});
  return Error("no HOME: give --state-dir");
}

// Written whole under a temporary name, then renamed: a reader never sees
// half a file. mode applies to a new file.
Status writePrivateFile(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary file sits in the same directory as path, because rename replaces a file in one
  // step only within one file system.
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error("create " + temp + ": " + std::strerror(errno));
  // A short write counts as a failure; there is no loop to send the rest.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close stands first in the condition so that it runs even after a failed write, and its own
  // error counts too.
  ok = ::close(fd) == 0 && ok;
  // After a failed write the rename is not attempted, so an earlier file at path keeps its
  // content.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Error("write " + path + ": " + std::strerror(errno));
  }
  // An empty Status means success; callers return the error when there is one.
  return std::nullopt;
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The CA of an earlier start, or a new one written for the next.
Result<test::TestCa> loadOrMakeCa(const std::string& dir) {
  const std::string certPath = dir + "/ca.pem", keyPath = dir + "/ca-key.pem";
  auto cert = readText(certPath);
  auto key = readText(keyPath);
  // Certificate and key belong together, so if either is missing both are made anew. A pair that
  // fromPem rejects by throwing is logged and replaced as well; clients must then load the new
  // ca.pem.
  if (cert && key) {
    try {
      return test::TestCa::fromPem(*cert, *key);
    } catch (const std::exception& e) {
      platform::logf("[standin] making a new certificate authority: %s", e.what());
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("create " + dir + ": " + ec.message());
  test::TestCa ca = test::TestCa::lasting(3650);
  // The key is for its owner alone, while the certificate must be readable by the clients that get
  // it through SSL_CERT_FILE.
  if (auto err = writePrivateFile(keyPath, ca.keyPem(), 0600)) return *err;
  if (auto err = writePrivateFile(certPath, ca.certPem(), 0644)) return *err;
  platform::logf("[standin] certificate authority written to %s", certPath.c_str());
  return ca;
}

int writeSample(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("write-sample takes one file name");
  std::string pcm = standin::samplePcm();
  std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
  // The header comes first and carries the byte count, so the whole sample is in memory before
  // anything is written. By the usage text, 3.5 s of 16 kHz, 16-bit mono is 3.5 * 16000 * 2 =
  // 112000 bytes.
  out << audio::streamWavHeader(static_cast<std::uint32_t>(pcm.size())) << pcm;
  // Closing flushes what is still buffered, so the one check below covers a failed open, write and
  // flush; a check before it could miss a full disk.
  out.close();
  if (!out) return failure("cannot write " + args[0]);
  return 0;
}

// Checks the options before it touches the disk, then loads the authority, blocks the stop
// signals, starts the cloud, prints the settings and waits. The port stays 0, any free one, unless
// --port is given.
int serve(const tools::ParsedArgs& args) {
  if (!args.positional.empty())
    return usageError("unexpected argument \"" + args.positional[0] + "\"");
  std::uint16_t port = 0;
  if (auto text = args.value("port")) {
    auto parsed = tools::parsePort(*text, "--port");
    if (!parsed.ok()) return usageError(parsed.error().text());
    port = *parsed;
  }
  std::chrono::milliseconds roundTrip{0};
  if (auto text = args.value("rtt")) {
    unsigned ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // from_chars skips no spaces and takes no sign for an unsigned value, so "-5" fails. "20ms"
    // parses as 20 but stops at the m, which the comparison with the end of the text catches. A
    // number too large for unsigned sets ec.
    if (ec != std::errc() || end != text->data() + text->size() || ms > 60000) {
      return usageError("--rtt takes milliseconds from 0 to 60000, not \"" + *text + "\"");
    }
    roundTrip = std::chrono::milliseconds(ms);
  }
  // A given --state-dir means defaultStateDir() is not called, so neither environment variable is
  // needed then.
  auto dir =
      args.has("state-dir") ? Result<std::string>(*args.value("state-dir")) : defaultStateDir();
  if (!dir.ok()) return usageError(dir.error().text());
  auto ca = loadOrMakeCa(*dir);
  if (!ca.ok()) return failure(ca.error().text());

  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask when they are created. One that had SIGINT unblocked could receive
  // it, and the default action would end the process without running the destructors.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // FakeCloud can be neither copied nor moved and its constructor may throw. The optional lets it
  // be built in place inside the try block and live on after it.
  std::optional<test::FakeCloud> cloud;
  try {
    cloud.emplace(test::cloudCert(*ca), test::FakeCloudOptions{port, false, roundTrip});
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  // The scripts are installed before the address is printed, so a client that learns it from the
  // output meets them on its first call.
  standin::installScripts(*cloud, args.has("reject-key"),
                          [](const std::string& line) { platform::logLine("[standin] " + line); });
  // The path is made absolute so that the setting works from another directory: "./state" given in
  // /tmp prints /tmp/state/ca.pem. endl flushes, as a reader on a pipe might otherwise see nothing
  // while the process waits.
  std::cout << "DASHSCOPE_HOST=" << cloud->host() << "\n"
            << "SSL_CERT_FILE=" << fs::absolute(*dir + "/ca.pem").lexically_normal().string()
            << std::endl;
  platform::logf("[standin] serving on %s until interrupted", cloud->host().c_str());
  int received = 0;
  // A stop signal that arrived since the mask was set is still pending and ends this wait at once.
  // Returning from serve then destroys the cloud.
  sigwait(&stopSignals, &received);
  platform::logLine("[standin] stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kUsage;
    return 0;
  }
  // Taken before the options are parsed, so write-sample is a command only as the first argument;
  // anywhere later it does not reach writeSample.
  if (!args.empty() && args[0] == "write-sample") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    return writeSample(rest);
  }
  // The flag says whether the option takes a value.
  static constexpr tools::OptionDef kDefs[] = {
      {"port", true}, {"rtt", true}, {"state-dir", true}, {"reject-key", false}, {"help", false}};
  auto parsed = tools::parseArgs(args, kDefs);
  if (!parsed.ok()) return usageError(parsed.error().text());
  // The check at the top sees the first argument only; "--port 8443 --help" gets its answer here,
  // provided that all the options parse.
  if (parsed->has("help")) {
    std::cout << kUsage;
    return 0;
  }
  return serve(*parsed);
}
