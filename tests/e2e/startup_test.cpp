// Start-up of the real binary: key check, port text, log file placement and
// rotation, and which dotenv file wins.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using namespace std::chrono_literals;

// Starts the real binary under controlled environments, dotenv files and log files, and judges it
// by exit status, output streams, log file and the health reply. Runs without a usable key log one
// line and stop, which makes them a cheap way to test logging without a server; the others have to
// be serving or at least announce their address. Options and files are prepared before the launch,
// because the behaviour under test happens at start. Most cases are tables of parameters, each
// with a name that becomes part of the test's name.
constexpr std::uintmax_t kRotateLimit = 5'242'880;
// Compared as a complete message, so any extra text on that line fails the tests that check the
// log.
constexpr const char* kKeyMissing = "DASHSCOPE_API_KEY is not set";

// Launches a run that is expected to stop by itself and returns how it ended.
std::optional<ExitStatus> runToExit(ZemloProcess& z) {
  // Uses launch() and then waits for the exit, as these runs end without ever serving.
  z.launch();
  auto status = z.wait(10s);
  // ADD_FAILURE does not leave the function, so a timeout still returns nullopt, and callers must
  // check the result before they dereference it.
  if (!status) ADD_FAILURE() << "zemlo kept running\n" << z.describe();
  return status;
}

// The health reply names the model in use, which shows from outside which setting won.
std::string modelFromHealth(std::uint16_t port) {
  auto reply = httpRequest(port, "GET", "/health");
  EXPECT_EQ(reply.status, 200);
  return nlohmann::json::parse(reply.body).at("model").get<std::string>();
}

// --- missing key ---

struct KeyCase {
  const char* name;
  bool unset;  // absent from the environment, or present and empty
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class MissingKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MissingKeyTest, LogsTheLineAndExitsWithOne) {
  auto opts = zemloOptions();
  opts.withKey = false;
  // Set but empty is a different state from absent, and both must count as a missing key.
  if (!GetParam().unset) opts.env["DASHSCOPE_API_KEY"] = "";
  ZemloProcess z(opts);
  auto status = runToExit(z);
  ASSERT_TRUE(status);
  // The dereference is guarded by the ASSERT above it.
  EXPECT_TRUE(status->exitedWith(1)) << *status;

  // The log file was opened first, so the line is in it, with the prefix.
  auto lines = splitLines(z.logText());
  ASSERT_EQ(lines.size(), 1u) << z.logText();
  EXPECT_TRUE(hasLogPrefix(lines[0])) << lines[0];
  EXPECT_EQ(logMessages(z.logText()), std::vector<std::string>{kKeyMissing});
  // Once the file is open, lines go to stdout as well, and only there.
  EXPECT_EQ(z.stdoutText(), z.logText());
  EXPECT_EQ(z.stderrText().find(kKeyMissing), std::string::npos) << z.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Startup, MissingKeyTest,
                         ::testing::Values(KeyCase{"Unset", true}, KeyCase{"Empty", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- log line time ---

TEST(StartupTest, LogTimeIsLocalTime) {
  auto opts = zemloOptions();
  opts.withKey = false;
  // A fixed zone five hours east of UTC, so UTC timestamps cannot pass.
  opts.env["TZ"] = "XYZ-5";
  ZemloProcess z(opts);
  auto status = runToExit(z);
  ASSERT_TRUE(status);
  // Taken after the exit, so the logged time is slightly earlier than this one.
  std::time_t now = std::time(nullptr);

  auto lines = splitLines(z.logText());
  ASSERT_FALSE(lines.empty());
  std::tm tm{};
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%4d/%2d/%2d %2d:%2d:%2d ", &tm.tm_year, &tm.tm_mon,
                        &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
            6)
      << lines[0];
  // std::tm counts years from 1900 and months from 0, while the text has the full year and months
  // from 1.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t logged = ::timegm(&tm);  // the wall-clock text read as if it were UTC
  // If it is 12:00:00 UTC, the log shows 17:00:00, which read as UTC lies 18000 seconds ahead. A
  // log written in UTC would give about 0.
  long long offset = static_cast<long long>(logged) - static_cast<long long>(now);
  // Two minutes of tolerance cover the gap between the log line and the clock reading.
  EXPECT_NEAR(offset, 5 * 3600, 120) << lines[0];
}

// --- port text ---

TEST(StartupTest, PortOfLettersLogsStartLineThenServerError) {
  auto opts = zemloOptions();
  opts.env["ZEMLO_PORT"] = "abc";
  ZemloProcess z(opts);
  auto status = runToExit(z);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(1)) << *status;

  auto messages = logMessages(z.logText());
  // The port text is echoed as given, before anything finds that it is no number.
  auto start = std::find(messages.begin(), messages.end(), "zemlo listening on 127.0.0.1:abc");
  auto error = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    // "server error: " is 14 characters, so a longer message means that a reason follows it.
    return m.rfind("server error: ", 0) == 0 && m.size() > 14;
  });
  ASSERT_NE(start, messages.end()) << z.describe();
  ASSERT_NE(error, messages.end()) << z.describe();
  // Both iterators point into the same vector, so this compares the order of the lines in the log.
  EXPECT_LT(start, error);
}

struct DefaultPortCase {
  const char* name;
  bool unset;
};
void PrintTo(const DefaultPortCase& c, std::ostream* os) {
  *os << c.name;
}

class DefaultPortTest : public ::testing::TestWithParam<DefaultPortCase> {};

TEST_P(DefaultPortTest, ListensOnDefaultPort) {
  auto opts = zemloOptions();
  if (GetParam().unset) {
    // Removed from the environment here and set to an empty string below; both must lead to the
    // default port.
    opts.unsetEnv.push_back("ZEMLO_PORT");
  } else {
    opts.env["ZEMLO_PORT"] = "";
  }
  ZemloProcess z(opts);
  z.launch();
  // Only the start line is checked: the fixed port may be taken on this machine.
  EXPECT_TRUE(z.process().waitForOutput("zemlo listening on 127.0.0.1:18089\n", 10s))
      << z.describe();
}

INSTANTIATE_TEST_SUITE_P(Startup, DefaultPortTest,
                         ::testing::Values(DefaultPortCase{"Unset", true},
                                           DefaultPortCase{"Empty", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- log file rotation ---

struct RotationCase {
  const char* name;
  std::optional<std::uintmax_t> existingSize;  // nullopt: no log file yet
  bool rotates;
};
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

class LogRotationTest : public ::testing::TestWithParam<RotationCase> {};

// The limit is 5 * 1024 * 1024 bytes, and rotation needs a file larger than that: 5242880 bytes
// are appended to, 5242881 are moved aside.
TEST_P(LogRotationTest, RotatesOnlyAboveTheLimit) {
  const auto& c = GetParam();
  auto opts = zemloOptions();
  opts.withKey = false;  // logs one line and stops: no server needed
  ZemloProcess z(opts);

  std::string before;
  if (c.existingSize) {
    before.assign(*c.existingSize, 'x');
    // The last byte becomes a newline, so the size stays exact and the new message starts on a
    // line of its own.
    before.back() = '\n';
    writeFile(z.logPath(), before);
  }
  const std::string earlier = "an earlier rotation\n";
  // An older rotated file is there in every case: rotating must replace it, and not rotating must
  // leave it alone.
  writeFile(z.rotatedLogPath(), earlier);

  auto status = runToExit(z);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(1)) << *status;

  std::string log = z.logText();
  std::string rotated = readFileIfExists(z.rotatedLogPath());
  if (c.rotates) {
    // Compared by flag: a 5 MB diff helps nobody.
    EXPECT_EQ(rotated.size(), before.size());
    EXPECT_TRUE(rotated == before) << "the rotated file does not hold the old log";
    // After a rotation the log starts afresh and holds just the line of this run.
    EXPECT_EQ(logMessages(log), std::vector<std::string>{kKeyMissing}) << log.substr(0, 200);
  } else {
    EXPECT_EQ(rotated, earlier);
    // Guards the prefix comparison and the substr() below. With no earlier file, before is empty
    // and the whole log is the new line.
    ASSERT_GE(log.size(), before.size());
    EXPECT_TRUE(log.compare(0, before.size(), before) == 0) << "old content was not kept";
    EXPECT_EQ(logMessages(log.substr(before.size())), std::vector<std::string>{kKeyMissing});
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, LogRotationTest,
                         ::testing::Values(RotationCase{"NoFile", std::nullopt, false},
                                           RotationCase{"AtLimitAppends", kRotateLimit, false},
                                           RotationCase{"OverLimitRotates", kRotateLimit + 1,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- missing log directory ---

TEST(StartupTest, MissingLogDirectoryWarnsAndStillServes) {
  auto opts = zemloOptions();
  // The log file cannot be opened without its directory; this must cost a warning and not the
  // start.
  opts.createLogDir = false;
  ZemloProcess z(opts);
  ASSERT_NO_THROW(z.start());

  std::string warning = "warning: cannot open log file " + z.logPath() + ": ";
  EXPECT_NE(z.stderrText().find(warning), std::string::npos) << z.describe();
  EXPECT_FALSE(std::filesystem::exists(z.logDir())) << "the log directory must not be created";

  auto reply = httpRequest(z.port(), "GET", "/health");
  EXPECT_EQ(reply.status, 200);
  // Logging stays on stderr: the start line and the access line are there.
  EXPECT_TRUE(z.process().waitForOutput("GET /health 200 ", 5s, Stream::kStderr)) << z.describe();
  EXPECT_NE(z.stderrText().find("zemlo listening on 127.0.0.1:"), std::string::npos);
  // With the file open, lines go to stdout; without it they stay on stderr and stdout remains
  // empty.
  EXPECT_EQ(z.stdoutText(), "");
}

// --- dotenv precedence ---

struct DotenvCase {
  const char* name;
  std::map<std::string, std::string> realEnv;
  bool withKey;
  std::optional<std::string> userFile;
  std::optional<std::string> besideFile;
  std::optional<std::string> model;  // nullopt: stops because the key is missing
};
void PrintTo(const DotenvCase& c, std::ostream* os) {
  *os << c.name;
}

class DotenvTest : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(DotenvTest, Precedence) {
  const auto& c = GetParam();
  auto opts = zemloOptions();
  // Replaces the whole map of the default options, so the case alone decides which entries are in
  // it.
  opts.env = c.realEnv;
  opts.withKey = c.withKey;
  opts.userDotenv = c.userFile;
  opts.besideDotenv = c.besideFile;
  ZemloProcess z(opts);

  // No expected model means that the winning key is empty, and the run must end like any other
  // without a key.
  if (!c.model) {
    auto status = runToExit(z);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1)) << *status;
    EXPECT_EQ(logMessages(z.logText()), std::vector<std::string>{kKeyMissing});
    return;
  }
  ASSERT_NO_THROW(z.start());
  EXPECT_EQ(modelFromHealth(z.port()), *c.model);
}

// A complete dotenv file with just the key, used in either place, so that a successful start tells
// which file was read.
const std::string kKeyLine = std::string("DASHSCOPE_API_KEY=") + kFakeApiKey + "\n";

// The order is real environment, user file, file beside the executable, decided for each variable
// separately. Being set is what counts: an empty ASR_MODEL in the environment hides both files and
// leads to the default model, and an empty key hides a good one further down.
INSTANTIATE_TEST_SUITE_P(
    Startup, DotenvTest,
    ::testing::Values(
        DotenvCase{"EmptyRealModelBeatsUserFile",
                   {{"ASR_MODEL", ""}},
                   true,
                   "ASR_MODEL=from-user\n",
                   std::nullopt,
                   kDefaultModel},
        DotenvCase{"EmptyRealModelBeatsBesideFile",
                   {{"ASR_MODEL", ""}},
                   true,
                   std::nullopt,
                   "ASR_MODEL=from-beside\n",
                   kDefaultModel},
        DotenvCase{"RealModelBeatsBothFiles",
                   {{"ASR_MODEL", "from-env"}},
                   true,
                   "ASR_MODEL=from-user\n",
                   "ASR_MODEL=from-beside\n",
                   "from-env"},
        DotenvCase{"EmptyRealKeyBeatsUserFile",
                   {{"DASHSCOPE_API_KEY", ""}},
                   false,
                   kKeyLine,
                   std::nullopt,
                   std::nullopt},
        DotenvCase{"EmptyRealKeyBeatsBesideFile",
                   {{"DASHSCOPE_API_KEY", ""}},
                   false,
                   std::nullopt,
                   kKeyLine,
                   std::nullopt},
        DotenvCase{"UserFileBeatsBesideFile",
                   {},
                   true,
                   "ASR_MODEL=from-user\n",
                   "ASR_MODEL=from-beside\n",
                   "from-user"},
        // An empty value set by the user file still counts as set.
        DotenvCase{"EmptyKeyInUserFileBeatsBesideFile",
                   {},
                   false,
                   "DASHSCOPE_API_KEY=\n",
                   kKeyLine,
                   std::nullopt},
        DotenvCase{"KeyOnlyBesideExecutable", {}, false, std::nullopt, kKeyLine, kDefaultModel},
        DotenvCase{"KeyOnlyInUserFile", {}, false, kKeyLine, std::nullopt, kDefaultModel},
        DotenvCase{"BothFilesAreRead", {}, false, "ASR_MODEL=from-user\n", kKeyLine, "from-user"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- HOME from a dotenv file ---

struct HomeCase {
  const char* name;
  bool realHome;  // HOME in the real environment, or absent
};
void PrintTo(const HomeCase& c, std::ostream* os) {
  *os << c.name;
}

class DotenvHomeTest : public ::testing::TestWithParam<HomeCase> {};

// The log location is settled by the real environment; a HOME read from a dotenv file comes too
// late to change it.
TEST_P(DotenvHomeTest, DoesNotMoveTheLogFile) {
  TempDir other;
  std::string otherLog = other.path() + "/Library/Logs/Tovrik-bridge.log";
  // The directory has to exist, since zemlo does not create it; otherwise the missing log would
  // prove nothing.
  std::filesystem::create_directories(other.path() + "/Library/Logs");

  auto opts = zemloOptions();
  opts.withKey = false;
  std::string line = "HOME=" + other.path() + "\n";
  if (GetParam().realHome) {
    opts.userDotenv = line;
  } else {
    // Without HOME there is no user file to read, only the one beside.
    opts.unsetEnv.push_back("HOME");
    opts.besideDotenv = line;
  }
  ZemloProcess z(opts);
  auto status = runToExit(z);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exitedWith(1)) << *status;
  EXPECT_FALSE(fileExists(otherLog)) << readFileIfExists(otherLog);
  // Looks in the process output, which works in both cases, as the place of the log file depends
  // on HOME.
  EXPECT_NE(z.output().find(kKeyMissing), std::string::npos) << z.describe();
  // Only with a real HOME is the message also required in the log file under it.
  if (GetParam().realHome) {
    EXPECT_EQ(logMessages(z.logText()), std::vector<std::string>{kKeyMissing});
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, DotenvHomeTest,
                         ::testing::Values(HomeCase{"RealHomeSet", true},
                                           HomeCase{"RealHomeUnset", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zemlo::test
