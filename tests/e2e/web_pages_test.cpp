// What a web page in the user's browser may not do with the real binary:
// reach it under another host name (DNS rebinding), or make it spend the
// account from another origin.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/fake_cloud.h"
#include "standin/test_ca.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using namespace std::chrono_literals;

// Compared with the whole response body, so the closing newline is part of the expected text.
const std::string kHostRefused = "{\"error\":\"host not allowed\"}\n";
const std::string kOriginRefused = "{\"error\":\"origin not allowed\"}\n";

class WebPagesE2E : public ::testing::Test {
 protected:
  // The CA file has to be on disk and the options pointed at the cloud before the process is built
  // from them. Tests ask for the port only after this, once start() has returned.
  void SetUp() override {
    auto options = zemloOptions();
    pointAtCloud(options, cloud_.host(), ca_.writeCaFile(caDir_.path()));
    zemlo_ = std::make_unique<ZemloProcess>(options);
    zemlo_->start();
  }
  std::uint16_t port() const { return zemlo_->port(); }
  std::string withPort(const std::string& host) const {
    return host + ":" + std::to_string(port());
  }

  // Declaration order matters here: ca_ comes first because the initializer of cloud_ takes a
  // certificate from it. zemlo_ comes last so that it is destroyed first, while the cloud and the
  // CA directory still exist.
  TestCa ca_;
  FakeCloud cloud_{cloudCert(ca_)};
  TempDir caDir_;
  std::unique_ptr<ZemloProcess> zemlo_;
};

// --- Host ---

struct HostCase {
  const char* name;
  std::string host;
  // Whether the real listening port is appended; a host that carries its own port text, such as
  // "localhost:80x", sets this to false.
  bool withPort;
  bool allowed;
};

// Written out by hand so that any Host text, even a malformed one, goes on the wire unchanged. The
// other handshake headers stay the same for each host, so a different answer comes from the host
// alone.
std::string upgradeRequest(const std::string& host) {
  return "GET /v1/stream HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Every host is tried on a plain GET, a preflight and a WebSocket upgrade, because the rule has to
// hold on all three. The rows marked as prefixes or lookalikes fail if the check compares only the
// start or the end of the name.
TEST_F(WebPagesE2E, HostMustNameThisMachine) {
  const std::vector<HostCase> cases = {
      {"Loopback", "127.0.0.1", true, true},
      {"LoopbackNoPort", "127.0.0.1", false, true},
      {"OtherLoopbackAddress", "127.8.9.10", true, true},
      {"Localhost", "localhost", true, true},
      {"LocalhostCapitals", "LocalHost", false, true},
      {"SubdomainOfLocalhost", "app.localhost", true, true},
      {"Unspecified", "0.0.0.0", true, true},
      {"Ipv6Loopback", "[::1]", true, true},
      {"Ipv6LoopbackNoPort", "[::1]", false, true},
      {"OtherName", "attacker.example", true, false},
      {"OtherNameNoPort", "attacker.example", false, false},
      {"LocalhostAsPrefix", "localhost.attacker.example", true, false},
      {"LoopbackAsPrefix", "127.0.0.1.attacker.example", false, false},
      {"LookalikeName", "notlocalhost", true, false},
      {"PrivateAddress", "192.168.1.5", true, false},
      {"OtherIpv6", "[::2]", true, false},
      {"Ipv6WithoutBrackets", "::1", false, false},
      {"PortNotANumber", "localhost:80x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.withPort ? withPort(c.host) : c.host;
    auto get = httpRequest(port(), "GET", "/health", {{"Host", host}});
    // The origin is the same in each row and gets a 204 when the host is allowed, so a 403 here is
    // due to the host.
    auto options = httpRequest(port(), "OPTIONS", "/v1/refine",
                               {{"Host", host}, {"Origin", "http://localhost"}});
    auto upgrade = rawExchange(port(), upgradeRequest(host), 1s);
    if (c.allowed) {
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(options.status, 204);
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test on the status line.
      EXPECT_EQ(upgrade.data.rfind("HTTP/1.1 101", 0), 0u) << upgrade.data;
    } else {
      EXPECT_EQ(get.status, 403);
      EXPECT_EQ(get.body, kHostRefused);
      EXPECT_EQ(options.status, 403);
      EXPECT_FALSE(options.hasHeader("Access-Control-Allow-Origin"));
      EXPECT_EQ(upgrade.data.rfind("HTTP/1.1 403", 0), 0u) << upgrade.data;
      EXPECT_NE(upgrade.data.find("host not allowed"), std::string::npos) << upgrade.data;
      // The refused hosts all differ and the closing quote is part of the text, so a line logged
      // for an earlier row cannot satisfy a later one.
      EXPECT_TRUE(zemlo_->waitForLog("host not allowed: \"" + host + "\""));
    }
  }
}

// HTTP/1.0 does not require a Host header, so a missing one is no sign of a wrong name and must
// not be refused.
TEST_F(WebPagesE2E, RequestWithoutHostIsServed) {
  auto reply = rawExchange(port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.data.rfind("HTTP/1.0 200", 0), 0u) << reply.data;
}

// --- Origin on the routes that spend the account ---

struct SpendingOriginCase {
  const char* name;
  // With nullopt no Origin header is sent at all. That is not the same as the text "null", which
  // browsers send for a sandboxed frame and which is refused.
  std::optional<std::string> origin;
  bool allowed;
};

TEST_F(WebPagesE2E, SpendingRoutesRefuseOtherOriginsBeforeTheBody) {
  const std::vector<SpendingOriginCase> cases = {
      {"OtherSite", "http://attacker.example", false},
      {"SandboxedFrame", "null", false},
      {"LocalhostAsPrefix", "http://localhost.attacker.example", false},
      {"LoopbackWithPort", "http://127.0.0.1:5173", true},
      {"NoOrigin", std::nullopt, true},
  };
  for (const char* path : {"/v1/refine", "/v1/transcribe-sync", "/v1/reload-hotwords"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      std::string head = std::string("POST ") + path +
                         " HTTP/1.1\r\nHost: " + withPort("127.0.0.1") +
                         "\r\nContent-Type: text/plain\r\n";
      if (c.origin) head += "Origin: " + *c.origin + "\r\n";
      // A fresh connection for each case, since a refused request announces 100 bytes of body that
      // are never sent and would leave the connection unusable for the next one.
      HttpConnection conn(port());
      if (!c.allowed) {
        // The body waits for "100 Continue", which asking for the body would
        // send: the refusal comes instead.
        conn.writeRaw(head + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n");
        auto r = conn.readResponse();
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, kOriginRefused);
        continue;
      }
      // The two bytes of "{}" match the Content-Length. Only 403 is ruled out, since what the
      // route makes of such a body does not matter here.
      conn.writeRaw(head + "Content-Length: 2\r\n\r\n{}");
      EXPECT_NE(conn.readResponse().status, 403);
    }
  }
  // Holds for the allowed origins too: none of the 15 posts, three paths times five cases, led to
  // a request to the cloud.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(zemlo_->waitForLog("POST /v1/refine 403 "));
}

}  // namespace
}  // namespace zemlo::test
