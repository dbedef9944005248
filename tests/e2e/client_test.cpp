// zemlo-client against the real zemlo, with zemlo pointed at the stand-in
// cloud that zemlo-standin serves (the same code, in-process here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/wav.h"
#include "standin/fake_cloud.h"
#include "standin/ports.h"
#include "standin/scripted.h"
#include "standin/test_ca.h"
#include "standin/wait.h"
#include "support/connect_proxy.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/secret_watch.h"
#include "support/socks_proxy.h"
#include "support/temp_dir.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

struct ClientRun {
  ExitStatus status;
  std::string out, err;
  std::chrono::steady_clock::duration took{};

  // For failure messages.
  std::string describe() const {
    return "exit: " + status.toString() + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
  }
};

// Runs argv[0] with the rest and a clean environment; whatever it prints
// must not carry the account key.
ClientRun runProgram(std::vector<std::string> argv, Env env,
                     std::chrono::milliseconds limit = 30s) {
  env.emplace("PATH", "/usr/bin:/bin");
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  const auto began = std::chrono::steady_clock::now();
  Process process(std::move(options));
  auto status = process.wait(limit);
  if (!status) throw std::runtime_error("still running after the limit:\n" + process.output());
  ClientRun run{*status, process.stdoutText(), process.stderrText(),
                std::chrono::steady_clock::now() - began};
  expectNoSecret(run.out, "zemlo-client's standard output");
  expectNoSecret(run.err, "zemlo-client's standard error");
  return run;
}

ClientRun runClient(std::vector<std::string> args, Env env) {
  args.insert(args.begin(), ZEMLO_CLIENT_BINARY);
  return runProgram(std::move(args), std::move(env));
}

// Exactly one line on standard error, and nothing on standard output.
void expectOneErrorLine(const ClientRun& run, int code, const std::string& line) {
  EXPECT_TRUE(run.status.exitedWith(code)) << run.describe();
  EXPECT_EQ(run.err, line + "\n") << run.describe();
  EXPECT_EQ(run.out, "");
}

std::string writeSample(const std::string& path) {
  std::string pcm = standin::samplePcm();
  writeFile(path, audio::streamWavHeader(static_cast<std::uint32_t>(pcm.size())) + pcm);
  return path;
}

// The block of a doctor check: its line and the indented lines under it.
std::vector<std::string> doctorBlock(const std::string& out, const std::string& start) {
  std::vector<std::string> block;
  for (const auto& line : splitLines(out)) {
    if (block.empty() && line.find(start) == std::string::npos) continue;
    if (!block.empty() && !line.starts_with("  ")) break;
    block.push_back(line);
  }
  return block;
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::installScripts(cloud_, false, [](const std::string&) {});
  }

  // zemlo pointed at the stand-in; prepare may add files to its sandbox.
  ZemloProcess& startZemlo(const std::function<void(ZemloOptions&)>& adjust = nullptr,
                           const std::function<void(const ZemloProcess&)>& prepare = nullptr) {
    auto options = zemloOptions();
    pointAtCloud(options, cloud_.host(), ca_.writeCaFile(dir_.path()));
    if (adjust) adjust(options);
    zemlo_ = std::make_unique<ZemloProcess>(options);
    if (prepare) prepare(*zemlo_);
    zemlo_->start();
    return *zemlo_;
  }

  std::string port() const { return std::to_string(zemlo_->port()); }
  Env clientEnv() const { return {{"HOME", zemlo_ ? zemlo_->home() : dir_.path()}}; }
  ClientRun client(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", port()});
    return runClient(std::move(args), clientEnv());
  }

  TestCa ca_;
  TempDir dir_;
  // Also under a documentation address, for a SOCKS proxy to be sent.
  FakeCloud cloud_{ca_.issue({"localhost", kCloudName}, {"127.0.0.1", "::1", "192.0.2.10"})};
  std::unique_ptr<ZemloProcess> zemlo_;
};

// --- stream ------------------------------------------------------------------

TEST_F(ClientE2E, StreamPrintsTheFinalsAndExitsZero) {
  startZemlo();
  const std::string wav = writeSample(dir_.file("sample.wav"));

  auto plain = client({"stream", "--speed", "10", wav});
  EXPECT_TRUE(plain.status.exitedWith(0)) << plain.describe();
  // Off a terminal: no partials, only the finals.
  EXPECT_EQ(plain.out, "sentence 1: 10 loud chunks\nsentence 2: 10 loud chunks\n");
  EXPECT_TRUE(
      std::regex_match(plain.err, std::regex("3\\.5 s of audio sent at 10x; \"started\" after "
                                             "[0-9.]+ s; \"finished\" [0-9.]+ s after \"stop\"\n")))
      << plain.err;

  auto json = client({"stream", "--json", "--speed", "2", wav});
  EXPECT_TRUE(json.status.exitedWith(0)) << json.describe();
  auto lines = splitLines(json.out);
  ASSERT_EQ(lines.size(), 24u) << json.out;  // started, 20 partials, 2 finals, finished
  EXPECT_EQ(lines.front(), R"({"type":"started"})");
  EXPECT_EQ(lines[1], R"({"type":"partial","text":"sentence 1: 1 loud chunks"})");
  EXPECT_EQ(lines[11],
            R"({"type":"final","text":"sentence 1: 10 loud chunks","sentence_end":true})");
  EXPECT_EQ(lines[22],
            R"({"type":"final","text":"sentence 2: 10 loud chunks","sentence_end":true})");
  EXPECT_EQ(lines.back(), R"({"type":"finished"})");
  // 35 chunks 50 ms apart: the pace of twice real time.
  EXPECT_GE(json.took, 1600ms);
  EXPECT_LT(json.took, 10s);
}

struct WrongFile {
  std::string name{};
  std::function<void(const std::string& path)> make{};
  std::string says{};  // what the one line says after "zemlo-client: PATH: "
};

std::string wavOf(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                  std::uint16_t bits) {
  std::string h = audio::streamWavHeader(3200) + std::string(3200, '\x01');
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  put16(20, tag);
  put16(22, channels);
  put16(24, static_cast<std::uint16_t>(rate & 0xFFFF));
  put16(26, static_cast<std::uint16_t>(rate >> 16));
  put16(34, bits);
  return h;
}

const std::string kNeeded = "; zemlo streams 16000 Hz, 16-bit, mono PCM";
const std::string kConvert =
    " (convert it with: ffmpeg -i IN -ar 16000 -ac 1 -c:a pcm_s16le OUT.wav)";

TEST_F(ClientE2E, WrongFormatGivesOneClearLineAndNonZeroExit) {
  startZemlo();
  const std::vector<WrongFile> cases = {
      {"cd.wav", [](auto& p) { writeFile(p, wavOf(1, 2, 44100, 16)); },
       "it is 44100 Hz, 16-bit, stereo PCM" + kNeeded + kConvert},
      {"phone.wav", [](auto& p) { writeFile(p, wavOf(1, 1, 8000, 16)); },
       "it is 8000 Hz, 16-bit, mono PCM" + kNeeded + kConvert},
      {"float.wav", [](auto& p) { writeFile(p, wavOf(3, 1, 16000, 32)); },
       "it is 16000 Hz, 32-bit, mono floating-point" + kNeeded + kConvert},
      {"song.mp3", [](auto& p) { writeFile(p, "ID3\x04" + std::string(500, '\x55')); },
       "it is not a WAV file (no RIFF/WAVE header)" + kNeeded + " WAV"},
      {"silent.wav", [](auto& p) { writeFile(p, audio::streamWavHeader(0)); }, "it holds no audio"},
      {"missing.wav", [](auto&) {}, "No such file or directory"},
      {"folder.wav", [](auto& p) { std::filesystem::create_directories(p); }, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    c.make(path);
    auto run = client({"stream", path});
    expectOneErrorLine(run, 1, "zemlo-client: " + path + ": " + c.says);
  }
  EXPECT_TRUE(cloud_.realtimeSessions().empty()) << "a refused file opened a session";
}

TEST_F(ClientE2E, StreamNamesTheErrorCodeInPlainWords) {
  startZemlo();
  const std::string wav = writeSample(dir_.file("sample.wav"));
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "auth_invalid: the account key was refused"},
      {403, "auth_forbidden: the account key may not use the speech service"},
      {429, "rate_limit: too many requests, or the quota is used up"},
      {503, "upstream_server: the cloud had an internal error"},
  };
  for (const auto& [status, words] : cases) {
    SCOPED_TRACE(status);
    cloud_.refuseRealtime(status, R"({"code":"Refused","message":"no"})");
    auto run = client({"stream", "--speed", "10", wav});
    EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
    EXPECT_EQ(run.out, "");
    const std::string head = "zemlo-client: " + words +
                             " (zemlo said: connect dashscope: dial failed (" +
                             std::to_string(status) + ")";
    EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
    EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
  }
}

// --- the other subcommands --------------------------------------------------------

TEST_F(ClientE2E, TranscribeRefineAndReloadThroughZemlo) {
  startZemlo(nullptr, [](const ZemloProcess& z) {
    writeFile(z.home() + "/.config/tovrik/refine_prompt.txt", "Tidy it up.");
    writeFile(z.home() + "/.config/tovrik/hotwords.txt", "Docker\nRedis\n");
  });
  const std::string wav = writeSample(dir_.file("sample.wav"));

  auto transcribed = client({"transcribe", wav});
  EXPECT_TRUE(transcribed.status.exitedWith(0)) << transcribed.describe();
  EXPECT_EQ(transcribed.out, "20 loud chunks in 3.5 s of audio\n");
  EXPECT_TRUE(
      std::regex_match(transcribed.err, std::regex("took [0-9.]+ s \\(the cloud: [0-9]+ ms\\)\n")))
      << transcribed.err;

  auto refined = client({"refine", "--style", "formal", "hello", "  world"});
  EXPECT_TRUE(refined.status.exitedWith(0)) << refined.describe();
  EXPECT_EQ(refined.out, "Hello world.\n");
  auto sent = nlohmann::json::parse(cloud_.requests().back().body);
  EXPECT_EQ(sent["messages"][1]["content"], "<transcription>\nhello   world\n</transcription>");

  // From standard input, through a pipe.
  auto piped = runProgram({"/bin/sh", "-c", "printf 'from a pipe' | \"$0\" --port \"$1\" refine -",
                           ZEMLO_CLIENT_BINARY, port()},
                          clientEnv());
  EXPECT_TRUE(piped.status.exitedWith(0)) << piped.describe();
  EXPECT_EQ(piped.out, "From a pipe.\n");

  auto reloaded = client({"reload-hotwords"});
  EXPECT_TRUE(reloaded.status.exitedWith(0)) << reloaded.describe();
  EXPECT_EQ(reloaded.out, "hotwords reloaded: 2 words\n");

  auto health = client({"health"});
  EXPECT_EQ(health.out,
            "zemlo is up on 127.0.0.1:" + port() + ", model qwen3-asr-flash-realtime\n");
}

TEST_F(ClientE2E, RefineFallbackIsShownAsSuch) {
  startZemlo();  // no prompt file: zemlo answers with the fallback
  auto run = client({"refine", "keep me as I am"});
  EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
  EXPECT_EQ(run.out, "keep me as I am\n");
  EXPECT_EQ(run.err,
            "zemlo-client: fallback: the text came back unrefined: no refine prompt configured\n");
}

TEST_F(ClientE2E, ThePortComesFromTheFlagOrZemloPort) {
  startZemlo();
  const std::string p = port(), wrong = std::to_string(freeLoopbackPort());
  const std::string up = "zemlo is up on 127.0.0.1:" + p + ", model qwen3-asr-flash-realtime\n";
  const std::vector<std::pair<std::vector<std::string>, Env>> cases = {
      {{"--port", p, "health"}, {}},     {{"--port=" + p, "health"}, {}},
      {{"health", "--port", p}, {}},     {{"--port", wrong, "health", "--port", p}, {}},
      {{"health"}, {{"ZEMLO_PORT", p}}}, {{"health", "--port", p}, {{"ZEMLO_PORT", wrong}}},
  };
  for (const auto& [args, env] : cases) {
    auto run = runClient(args, env);
    EXPECT_TRUE(run.status.exitedWith(0)) << run.describe();
    EXPECT_EQ(run.out, up);
  }
}

TEST(ClientCommandLine, NothingListeningIsOneLine) {
  TempDir dir;
  const std::string port = std::to_string(freeLoopbackPort());
  const std::string wav = writeSample(dir.file("sample.wav"));
  const std::vector<std::vector<std::string>> cases = {
      {"health"}, {"reload-hotwords"}, {"refine", "text"}, {"transcribe", wav}, {"stream", wav}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all = {"--port", port};
    all.insert(all.end(), args.begin(), args.end());
    auto run = runClient(all, {{"HOME", dir.path()}});
    EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("zemlo-client: zemlo does not answer on 127.0.0.1:" + port + ": "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("connection refused"), std::string::npos) << run.err;
  }
}

TEST(ClientCommandLine, UsageErrorsAreOneLineWithStatusTwo) {
  struct Case {
    std::vector<std::string> args{};
    Env env{};
    std::string line{};
  };
  const std::vector<Case> cases = {
      {{}, {}, "give a command (see zemlo-client --help)"},
      {{"fly"}, {}, "unknown command \"fly\" (see zemlo-client --help)"},
      {{"--verbose", "health"}, {}, "unknown option \"--verbose\" (see zemlo-client --help)"},
      {{"--port"}, {}, "option --port needs a value (see zemlo-client --help)"},
      {{"health", "--verbose"},
       {},
       "unknown option \"--verbose\" (see zemlo-client health --help)"},
      {{"health", "now"}, {}, "takes no arguments (see zemlo-client health --help)"},
      {{"--port", "abc", "health"},
       {},
       "--port \"abc\" is not a port number (1 to 65535) (see zemlo-client health --help)"},
      {{"health"},
       {{"ZEMLO_PORT", "0"}},
       "ZEMLO_PORT \"0\" is not a port number (1 to 65535) (see zemlo-client health --help)"},
      {{"stream"}, {}, "give one WAV file (see zemlo-client stream --help)"},
      {{"stream", "a.wav", "--speed", "0"},
       {},
       "--speed \"0\" is not a positive number (see zemlo-client stream --help)"},
      {{"refine", "--style"}, {}, "option --style needs a value (see zemlo-client refine --help)"},
      {{"transcribe", "a", "b"}, {}, "give one audio file (see zemlo-client transcribe --help)"},
      {{"doctor", "--live=yes"},
       {},
       "option --live takes no value (see zemlo-client doctor --help)"},
  };
  for (const auto& c : cases) {
    auto run = runClient(c.args, c.env);
    expectOneErrorLine(run, 2, "zemlo-client: " + c.line);
  }
}

TEST(ClientCommandLine, EveryCommandHasHelp) {
  auto overview = runClient({"--help"}, {});
  EXPECT_TRUE(overview.status.exitedWith(0));
  for (std::string name :
       {"stream", "transcribe", "refine", "reload-hotwords", "health", "doctor"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(overview.out.find("\n  " + name + " "), std::string::npos) << overview.out;
    auto help = runClient({name, "--help"}, {});
    EXPECT_TRUE(help.status.exitedWith(0)) << help.describe();
    EXPECT_EQ(help.out.rfind("usage: zemlo-client " + name + " ", 0), 0u) << help.out;
    EXPECT_EQ(runClient({"help", name}, {}).out, help.out);
  }
}

// --- doctor ----------------------------------------------------------------------

TEST(ClientDoctor, ReportsAMissingZemloAndAMissingLogDirectory) {
  TempDir dir;  // a HOME without Library/Logs
  const std::string port = std::to_string(freeLoopbackPort());
  const std::string zemlo = dir.file("bin/zemlo");
  auto run = runClient({"doctor", "--port", port, "--zemlo", zemlo}, {{"HOME", dir.path()}});
  EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
  EXPECT_EQ(doctorBlock(run.out, "zemlo executable"),
            (std::vector<std::string>{
                "PROBLEM  no zemlo executable at " + zemlo,
                "           the bundle places below are those of " + dir.file("bin"),
                "         what to do: install zemlo-client beside zemlo, or give zemlo's path with "
                "--zemlo"}));
  EXPECT_EQ(doctorBlock(run.out, "answer"),
            (std::vector<std::string>{
                "PROBLEM  zemlo does not answer on 127.0.0.1:" + port + ": connection refused",
                "         what to do: start zemlo (scripts/run.sh, or the app that bundles it), or "
                "give the "
                "port it uses with --port or ZEMLO_PORT"}));
  EXPECT_EQ(doctorBlock(run.out, "log directory"),
            (std::vector<std::string>{
                "PROBLEM  the log directory " + dir.file("Library/Logs") + " does not exist",
                "           zemlo does not create it: without it zemlo logs to standard error only",
                "         what to do: create it: mkdir -p \"" + dir.file("Library/Logs") + "\""}));
  EXPECT_EQ(
      doctorBlock(run.out, "account key"),
      (std::vector<std::string>{
          "PROBLEM  account key: DASHSCOPE_API_KEY is not set (zemlo stops at start)",
          "         what to do: put DASHSCOPE_API_KEY=... in ~/.config/tovrik/.env, or in zemlo's "
          "environment"}));
  EXPECT_EQ(doctorBlock(run.out, "live session"),
            (std::vector<std::string>{"note     live session: not tried (--live runs one)"}));
  EXPECT_EQ(run.err, "zemlo-client: doctor found 5 problems\n");
}

enum class Place { kEnvFile, kUser, kBundle, kSibling };

struct HotwordCase {
  std::string name{};
  std::vector<Place> present{};  // the places that hold a file (two terms each)
  bool envSet = false;           // HOTWORDS_FILE names the kEnvFile place
  bool envInDotenv = false;      // ... set in ~/.config/tovrik/.env, not the environment
  int used = 0;                  // the place, 1 to 4, that wins; 0 for none
  // gtest names a failing case by this instead of its bytes.
  friend void PrintTo(const HotwordCase& c, std::ostream* os) { *os << c.name; }
};

class DoctorHotwords : public ClientE2E, public ::testing::WithParamInterface<HotwordCase> {};

// Doctor marks the place zemlo itself loaded at start, with zemlo's own
// search, dotenv files included.
TEST_P(DoctorHotwords, FindsTheFileZemloUses) {
  const HotwordCase& c = GetParam();
  const std::string envFile = dir_.file("custom-hotwords.txt");
  std::vector<std::string> places;  // the four places, by number - 1
  auto& z = startZemlo(
      [&](ZemloOptions& o) {
        if (c.envSet && !c.envInDotenv) o.env["HOTWORDS_FILE"] = envFile;
      },
      [&](const ZemloProcess& sandbox) {
        places = {envFile, sandbox.home() + "/.config/tovrik/hotwords.txt",
                  sandbox.root() + "/Resources/hotwords.txt",
                  sandbox.root() + "/tovrik-app/Resources/hotwords.txt"};
        for (Place p : c.present) writeFile(places[static_cast<std::size_t>(p)], "Docker\nRedis\n");
        if (c.envInDotenv)
          writeFile(sandbox.home() + "/.config/tovrik/.env", "HOTWORDS_FILE=" + envFile + "\n");
      });
  const std::string zemloSays = c.used ? "[hotword] loading hotwords from " + places[c.used - 1]
                                       : "[hotword] hotwords.txt not found, skipping";
  EXPECT_TRUE(z.waitForLog(zemloSays)) << z.describe();

  Env env = {{"HOME", z.home()}};
  if (c.envSet && !c.envInDotenv) env["HOTWORDS_FILE"] = envFile;
  auto run = runClient({"doctor", "--port", port(), "--zemlo", z.binaryPath()}, env);
  std::vector<std::string> want = {
      c.used ? "ok       hotword file: " + places[c.used - 1] + " (2 words)"
             : "note     no hotword file: recognition runs without hotwords"};
  for (int i = 1; i <= 4; ++i) {
    std::string line = "           " + std::to_string(i) + ". ";
    if (i == 1) {
      line += c.envSet ? "HOTWORDS_FILE=" + envFile : "HOTWORDS_FILE: not set";
    } else {
      line += places[static_cast<std::size_t>(i - 1)];
    }
    if (i == c.used) line += "  <- used";
    if ((c.used == 0 || i < c.used) && (i > 1 || c.envSet)) line += ": not there";
    want.push_back(line);
  }
  if (!c.used) {
    want.push_back(
        "         what to do: to bias recognition towards your terms, list them in "
        "~/.config/tovrik/hotwords.txt");
  }
  EXPECT_EQ(doctorBlock(run.out, "hotword file"), want) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Places, DoctorHotwords,
    ::testing::Values(
        HotwordCase{
            "EnvironmentFirst", {Place::kEnvFile, Place::kUser, Place::kBundle}, true, false, 1},
        HotwordCase{"MissingEnvFileFallsThrough", {Place::kUser, Place::kBundle}, true, false, 2},
        HotwordCase{"UserBeforeBundle", {Place::kUser, Place::kBundle}, false, false, 2},
        HotwordCase{
            "BundleBesideTheExecutable", {Place::kBundle, Place::kSibling}, false, false, 3},
        HotwordCase{"SiblingBundle", {Place::kSibling}, false, false, 4},
        HotwordCase{"FromTheUserDotenv", {Place::kEnvFile, Place::kUser}, true, true, 1},
        HotwordCase{"None", {}, false, false, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClientE2E, DoctorLiveNamesTheErrorCodeInPlainWords) {
  cloud_.refuseRealtime(401, R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})");
  auto& z = startZemlo();
  Env env = {{"HOME", z.home()}, {"DASHSCOPE_API_KEY", kFakeApiKey}};
  auto run = runClient({"doctor", "--live", "--port", port(), "--zemlo", z.binaryPath()}, env);
  EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
  auto live = doctorBlock(run.out, "live session");
  ASSERT_EQ(live.size(), 3u) << run.out;
  EXPECT_EQ(live[0], "PROBLEM  live session: auth_invalid: the account key was refused");
  EXPECT_EQ(live[1].rfind("           zemlo said: connect dashscope: dial failed (401)", 0), 0u)
      << live[1];
  EXPECT_EQ(live[2],
            "         what to do: Check DASHSCOPE_API_KEY; keys made outside mainland China "
            "need DASHSCOPE_HOST=dashscope-intl.aliyuncs.com.");
  EXPECT_EQ(doctorBlock(run.out, "account key"),
            (std::vector<std::string>{"ok       account key: set, from the environment"}));
}

TEST(ClientDoctor, ShowsTheProxyInEffectWithoutItsPassword) {
  TempDir dir;
  const std::string port = std::to_string(freeLoopbackPort());
  struct Case {
    Env env{};
    std::string line{};
  };
  // No connection is made: the proxy decision is read from the settings.
  const std::vector<Case> cases = {
      {{}, "ok       connections to dashscope.test:443 go direct (no HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "http://me:s3cret-pw@127.0.0.1:3128"}},
       "ok       connections to dashscope.test:443 go through the HTTP proxy http://127.0.0.1:3128 "
       "(HTTPS_PROXY)"},
      {{{"https_proxy", "127.0.0.1:8080"}},
       "ok       connections to dashscope.test:443 go through the HTTP proxy http://127.0.0.1:8080 "
       "(https_proxy)"},
      {{{"HTTPS_PROXY", "https://me:s3cret-pw@127.0.0.1:8443"}},
       "ok       connections to dashscope.test:443 go through the HTTPS proxy "
       "https://127.0.0.1:8443, over TLS to the proxy (HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
       "ok       connections to dashscope.test:443 go through the SOCKS5 proxy "
       "socks5://127.0.0.1:1080, with the cloud's name looked up here (HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "socks5h://me:s3cret-pw@127.0.0.1:7890"}},
       "ok       connections to dashscope.test:443 go through the SOCKS5 proxy "
       "socks5h://127.0.0.1:7890, which looks up the cloud's name (HTTPS_PROXY)"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", ".test"}},
       "ok       connections to dashscope.test:443 go direct (NO_PROXY, or a loopback host)"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["HOME"] = dir.path();
    env["DASHSCOPE_HOST"] = std::string(kCloudName) + ":443";
    auto run = runClient({"doctor", "--port", port}, env);
    EXPECT_EQ(doctorBlock(run.out, "connections to"), std::vector<std::string>{c.line}) << run.out;
    EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos) << run.out;
  }
  Env bad = {{"HOME", dir.path()}, {"HTTPS_PROXY", "socks4://127.0.0.1:1080"}};
  auto run = runClient({"doctor", "--port", port}, bad);
  auto block = doctorBlock(run.out, "proxy");
  ASSERT_EQ(block.size(), 2u) << run.out;
  EXPECT_EQ(block[0].rfind("PROBLEM  proxy: ", 0), 0u) << block[0];
  EXPECT_EQ(block[1],
            "         what to do: set HTTPS_PROXY to http://, https://, socks5:// or "
            "socks5h://host:port, or unset it");
}

// --- through each kind of proxy ----------------------------------------------

// The three proxies a user's environment may name, each in front of the
// stand-in; whatever target they are asked for, they reach it.
struct Proxies {
  explicit Proxies(FakeCloud& cloud, const TestCa& ca)
      : http(cloud.port()), https(cloud.port(), ca.issue({"localhost"}, {"127.0.0.1"})),
        socks(cloud.port()) {}

  // The HTTPS_PROXY value for scheme, with the credentials when given
  // (and then required by that proxy).
  std::string url(const std::string& scheme, bool credentials) {
    if (scheme == "http" || scheme == "https") {
      ConnectProxy& p = scheme == "http" ? http : https;
      if (!credentials) return p.url();
      p.requireCredentials("ann", "pr0xy-pw");
      return p.urlWithCredentials("ann", "pr0xy-pw");
    }
    if (!credentials) return socks.url(scheme);
    socks.requireCredentials("ann", "pr0xy-pw");
    return socks.urlWithCredentials(scheme, "ann", "pr0xy-pw");
  }

  // The targets the proxy for scheme was asked for, "host:port" each.
  std::vector<std::string> targets(const std::string& scheme) const {
    std::vector<std::string> out;
    if (scheme == "http" || scheme == "https") {
      for (const auto& r : (scheme == "http" ? http : https).requests()) out.push_back(r.target);
    } else {
      for (const auto& r : socks.requests()) out.push_back(r.host + ":" + std::to_string(r.port));
    }
    return out;
  }

  ConnectProxy http, https;
  SocksProxy socks;
  std::unique_ptr<ConnectProxy> untrusted;  // an https:// proxy no CA vouches for
};

struct ProxyKindCase {
  const char* name;
  const char* scheme;
  bool credentials;
  const char* cloudHost;  // what DASHSCOPE_HOST names, before ":port"
  const char* doctorKind;
};
void PrintTo(const ProxyKindCase& c, std::ostream* os) {
  *os << c.name;
}

class ThroughAProxy : public ClientE2E, public ::testing::WithParamInterface<ProxyKindCase> {};

TEST_P(ThroughAProxy, DictationRefineAndOneShotAllGoThroughIt) {
  const auto& c = GetParam();
  Proxies proxies(cloud_, ca_);
  const std::string proxyUrl = proxies.url(c.scheme, c.credentials);
  const std::string target = std::string(c.cloudHost) + ":" + std::to_string(cloud_.port());
  startZemlo(
      [&](ZemloOptions& o) {
        o.env["DASHSCOPE_HOST"] = target;
        o.env["HTTPS_PROXY"] = proxyUrl;
      },
      [](const ZemloProcess& z) {
        writeFile(z.home() + "/.config/tovrik/refine_prompt.txt", "Tidy it up.");
      });
  const std::string wav = writeSample(dir_.file("sample.wav"));

  auto stream = client({"stream", "--speed", "10", wav});
  EXPECT_TRUE(stream.status.exitedWith(0)) << stream.describe();
  EXPECT_NE(stream.out.find("sentence 2: 10 loud chunks"), std::string::npos) << stream.out;
  auto refine = client({"refine", "hello   world"});
  EXPECT_EQ(refine.out, "Hello world.\n") << refine.describe();
  auto once = client({"transcribe", wav});
  EXPECT_EQ(once.out, "20 loud chunks in 3.5 s of audio\n") << once.describe();

  // The session, the spare for the next one, the refine and the one-shot call.
  auto asked = proxies.targets(c.scheme);
  EXPECT_GE(asked.size(), 3u);
  for (const auto& t : asked) EXPECT_EQ(t, target);
  EXPECT_EQ(zemlo_->logText().find("pr0xy-pw"), std::string::npos);

  Env env = clientEnv();
  env["DASHSCOPE_HOST"] = target;
  env["HTTPS_PROXY"] = proxyUrl;
  auto doctor = runClient({"doctor", "--port", port()}, env);
  auto line = doctorBlock(doctor.out, "connections to");
  ASSERT_EQ(line.size(), 1u) << doctor.out;
  EXPECT_NE(line[0].find(c.doctorKind), std::string::npos) << line[0];
  EXPECT_EQ(doctor.out.find("pr0xy-pw"), std::string::npos) << doctor.out;
}

INSTANTIATE_TEST_SUITE_P(
    Client, ThroughAProxy,
    ::testing::Values(
        ProxyKindCase{"Http", "http", false, kCloudName, "the HTTP proxy http://"},
        ProxyKindCase{"Https", "https", false, kCloudName, "the HTTPS proxy https://"},
        ProxyKindCase{"HttpsWithPassword", "https", true, kCloudName, "the HTTPS proxy https://"},
        ProxyKindCase{"Socks5h", "socks5h", false, kCloudName, "which looks up the cloud's name"},
        ProxyKindCase{"Socks5hWithPassword", "socks5h", true, kCloudName,
                      "which looks up the cloud's name"},
        ProxyKindCase{"Socks5", "socks5", false, "192.0.2.10",
                      "with the cloud's name looked up here"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a failing proxy looks like to the user: doctor --live's plain words,
// for each kind of proxy.
TEST_F(ClientE2E, DoctorLiveNamesAProxyFailureInPlainWords) {
  struct Case {
    const char* name;
    std::function<std::string(Proxies&)> arrange;  // gives HTTPS_PROXY
    std::string problem;                           // after "live session: "
    std::string said;                              // in zemlo's words
  };
  const TestCa strangers;
  const std::vector<Case> cases = {
      {"socks refuses",
       [](Proxies& p) {
         p.socks.refuseWith(5);
         return p.url("socks5h", false);
       },
       "network_refused: the cloud or the proxy refused the connection",
       "socks connect: connection refused by the proxy"},
      {"socks wrong password",
       [](Proxies& p) {
         p.socks.requireCredentials("ann", "right");
         return p.socks.urlWithCredentials("socks5h", "ann", "wr0ng-pw");
       },
       "upstream_connect: zemlo could not connect to the cloud", "socks: authentication failed"},
      {"socks drops mid-handshake",
       [](Proxies& p) {
         p.socks.dropAfterGreeting();
         return p.url("socks5h", false);
       },
       "network_broken: the connection to the cloud broke off", "unexpected EOF"},
      {"https proxy with a certificate nobody trusts",
       [&](Proxies& p) {
         p.untrusted = std::make_unique<ConnectProxy>(
             cloud_.port(), strangers.issue({"localhost"}, {"127.0.0.1"}));
         return p.untrusted->url();
       },
       "upstream_connect: zemlo could not connect to the cloud",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"https proxy asks for a password",
       [](Proxies& p) {
         p.https.requireCredentials("ann", "right");
         return p.https.url();
       },
       "upstream_connect: zemlo could not connect to the cloud",
       "answered 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxies proxies(cloud_, ca_);
    const std::string proxyUrl = c.arrange(proxies);
    const std::string target = std::string(kCloudName) + ":" + std::to_string(cloud_.port());
    auto& z = startZemlo([&](ZemloOptions& o) {
      o.env["DASHSCOPE_HOST"] = target;
      o.env["HTTPS_PROXY"] = proxyUrl;
    });
    Env env = {{"HOME", z.home()}, {"DASHSCOPE_HOST", target}, {"HTTPS_PROXY", proxyUrl}};
    auto run = runClient({"doctor", "--live", "--port", port(), "--zemlo", z.binaryPath()}, env);
    EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
    auto live = doctorBlock(run.out, "live session");
    ASSERT_EQ(live.size(), 3u) << run.out;
    EXPECT_EQ(live[0], "PROBLEM  live session: " + c.problem);
    EXPECT_NE(live[1].find("zemlo said: connect dashscope: proxyconnect tcp: "), std::string::npos)
        << live[1];
    EXPECT_NE(live[1].find(c.said), std::string::npos) << live[1];
    EXPECT_EQ(run.out.find("wr0ng-pw"), std::string::npos) << run.out;
  }
}

// --- zemlo-standin as a user runs it ----------------------------------------------

struct Standin {
  explicit Standin(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {ZEMLO_STANDIN_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"PATH", "/usr/bin:/bin"}};
    process = std::make_unique<Process>(std::move(options));
    if (!process->waitForOutput("SSL_CERT_FILE=", 10s, Stream::kStdout) ||
        !eventually([&] { return splitLines(process->stdoutText()).size() >= 2; })) {
      throw std::runtime_error("zemlo-standin printed no settings:\n" + process->output());
    }
    for (const auto& line : splitLines(process->stdoutText())) {
      auto eq = line.find('=');
      settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  std::optional<ExitStatus> stop() {
    process->sendSignal(SIGTERM);
    return process->wait(10s);
  }

  std::unique_ptr<Process> process;
  Env settings;
};

TEST(StandinBinary, PrintsItsSettingsAndKeepsItsAuthority) {
  TempDir dir;
  const std::string state = dir.file("state");
  std::string caText;
  {
    Standin first({"--state-dir", state});
    EXPECT_EQ(first.settings["SSL_CERT_FILE"], state + "/ca.pem");
    EXPECT_TRUE(
        std::regex_match(first.settings["DASHSCOPE_HOST"], std::regex("127\\.0\\.0\\.1:[0-9]+")))
        << first.settings["DASHSCOPE_HOST"];
    caText = readFile(state + "/ca.pem");
    struct stat st {};
    ASSERT_EQ(::stat((state + "/ca-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto stopped = first.stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->exitedWith(0)) << *stopped;
  }
  Standin second({"--state-dir", state});
  EXPECT_EQ(readFile(state + "/ca.pem"), caText);
  second.stop();
}

TEST(StandinBinary, RejectKeyMakesZemloReportAuthInvalid) {
  TempDir dir;
  Standin standin({"--state-dir", dir.file("state"), "--reject-key"});
  auto options = zemloOptions();
  pointAtCloud(options, standin.settings["DASHSCOPE_HOST"], standin.settings["SSL_CERT_FILE"]);
  ZemloProcess z(options);
  z.start();
  const std::string wav = writeSample(dir.file("sample.wav"));
  auto run = runClient({"--port", std::to_string(z.port()), "stream", wav}, {{"HOME", z.home()}});
  EXPECT_TRUE(run.status.exitedWith(1)) << run.describe();
  EXPECT_EQ(
      run.err.rfind("zemlo-client: auth_invalid: the account key was refused (zemlo said: ", 0), 0u)
      << run.err;
  auto usage = runProgram({ZEMLO_STANDIN_BINARY, "--port", "x"}, {});
  expectOneErrorLine(
      usage, 2,
      "zemlo-standin: --port \"x\" is not a port number (1 to 65535) (see zemlo-standin --help)");
}

}  // namespace
}  // namespace zemlo::test
