// The hotword corpus of the real binary: search places at start and reloads
// through "/v1/reload-hotwords".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

// Runs a real zemlo process per test and checks how its hotword corpus follows the file system,
// from the log lines at start and from the status and body of each reload. Files written before
// start() exercise the search for a corpus file, and files changed afterwards take effect when a
// POST asks for a reload. The helpers share one ZemloProcess, whose home directory fixes the path
// of the user's file and whose port takes the requests.
HttpResponse reload(const ZemloProcess& z, std::string_view method = "POST") {
  return httpRequest(z.port(), method, "/v1/reload-hotwords");
}

// Matches a whole message against the log as it stands, without waiting, so it suits lines already
// written when start() returns.
bool logged(const ZemloProcess& z, std::string_view message) {
  auto messages = logMessages(z.logText());
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::string userHotwords(const ZemloProcess& z) {
  return z.home() + "/.config/tovrik/hotwords.txt";
}

TEST(HotwordReloadE2E, FileCreatedEmptiedAndDeletedWhileRunning) {
  ZemloProcess z(zemloOptions());
  z.start();
  EXPECT_TRUE(logged(z, "[hotword] hotwords.txt not found, skipping")) << z.describe();

  auto none = reload(z);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "{\"error\":\"hotwords.txt not found\"}\n");

  writeFile(userHotwords(z), "Docker\ta\tb\tc\t道克\nRedis\n# note\n");
  auto loaded = reload(z);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.headers["Content-Type"], "application/json");
  EXPECT_EQ(loaded.body, "{\"status\":\"ok\",\"words\":2}\n");
  // 141 bytes of header, "Docker（道克）, Redis" in 25 more.
  EXPECT_TRUE(z.waitForLog("[hotword] reloaded from " + userHotwords(z) + " (2 words, 166 chars)"))
      << z.describe();

  // An empty file is a valid corpus of zero words and gives 200, unlike a missing file, which
  // gives 500.
  writeFile(userHotwords(z), "");
  auto emptied = reload(z);
  EXPECT_EQ(emptied.status, 200);
  EXPECT_EQ(emptied.body, "{\"status\":\"ok\",\"words\":0}\n");

  // Once a file has been loaded, its loss is reported as a failed read of that path, not as the
  // "not found" of the first reload.
  std::filesystem::remove(userHotwords(z));
  auto gone = reload(z);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "{\"error\":\"cannot read hotwords file: open " + userHotwords(z) +
                           ": no such file or directory\"}\n");
  EXPECT_TRUE(z.waitForLog("[hotword] reload failed (keeping old corpus): open " +
                           userHotwords(z) + ": no such file or directory"));

  // Methods are case-sensitive, so lower-case "post" is refused like GET and PUT.
  for (std::string_view method : {"GET", "PUT", "post"}) {
    auto refused = reload(z, method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "{\"error\":\"POST only\"}\n") << method;
  }
  EXPECT_TRUE(z.waitForLog("GET /v1/reload-hotwords 405 "));
}

TEST(HotwordReloadE2E, HotwordsFileNamingNothingFallsBack) {
  auto options = zemloOptions();
  options.env["HOTWORDS_FILE"] = "/nonexistent/hotwords.txt";
  ZemloProcess z(options);
  // Written before start(), so the fallback is there when the start-up search runs.
  writeFile(userHotwords(z), "Kafka\n");
  z.start();
  EXPECT_TRUE(logged(z, "[hotword] loading hotwords from " + userHotwords(z))) << z.describe();
  // The 141 bytes of header and the 5 of "Kafka" make 146.
  EXPECT_TRUE(logged(z, "[hotword] corpus.text loaded (146 chars)")) << z.describe();
  EXPECT_EQ(reload(z).body, "{\"status\":\"ok\",\"words\":1}\n");
}

TEST(HotwordReloadE2E, HotwordsFileNamingADirectoryGivesAnEmptyCorpus) {
  TempDir dir;
  auto options = zemloOptions();
  options.env["HOTWORDS_FILE"] = dir.path();
  ZemloProcess z(options);
  writeFile(userHotwords(z), "Kafka\n");  // not reached: the directory comes first
  z.start();
  EXPECT_TRUE(logged(z, "[hotword] loading hotwords from " + dir.path())) << z.describe();
  EXPECT_TRUE(logged(z, "[hotword] scan file: read " + dir.path() + ": is a directory"))
      << z.describe();
  // A directory that cannot be read as a file is no failure here: the reload succeeds with no
  // words and does not fall through to the user's file.
  auto reply = reload(z);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":\"ok\",\"words\":0}\n");
}

}  // namespace
}  // namespace zemlo::test
