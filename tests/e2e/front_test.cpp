// The HTTP front of the real binary: routing, CORS, /health, the access log
// and which addresses it listens on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "standin/ports.h"
#include "standin/wait.h"
#include "stream/code_words.h"
#include "stream/speech_gate.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with reply bodies, so key order, the absence of spaces and the final line
// feed all matter.
const std::string kDefaultHealth =
    std::string(R"({"model":")") + kDefaultModel + R"(","status":"ok"})" + "\n";

// One server for the tests that only read from it; started on first use.
class SharedServer {
 public:
  // The function-local static is built on the first call and kept until the test program exits.
  // Each call overwrites error: it is empty when the server started, and holds the exception text
  // when the returned pointer is null.
  static ZemloProcess* get(std::string& error) {
    static SharedServer instance;
    error = instance.error_;
    return instance.server_.get();
  }

 private:
  // The exception has to be caught here. If it left the constructor, the static in get() would
  // stay uninitialised and the next test would try a fresh start. Caught, the one failure is
  // stored and reported by each later test.
  SharedServer() {
    try {
      auto z = std::make_unique<ZemloProcess>(zemloOptions());
      z->start();
      // The pointer is handed over only after start() has returned, so a non-null server_ means a
      // server that came up.
      server_ = std::move(z);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  std::unique_ptr<ZemloProcess> server_;
  std::string error_;
};

// Tests on this fixture share one process and its log. They must not stop it or change its state,
// and must not assume that the log holds only their own lines.
class SharedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = SharedServer::get(error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so port() is not reached with
    // a null server_.
    ASSERT_NE(server_, nullptr) << error;
  }
  std::uint16_t port() const { return server_->port(); }
  // Not owned: the process belongs to the static in SharedServer and outlives the fixture.
  ZemloProcess* server_ = nullptr;
};

// Joins the shared server to GoogleTest's parameter interface, so a suite needs only to name its
// case type.
template <class P>
class SharedServerParamTest : public SharedServerTest, public ::testing::WithParamInterface<P> {};

// --- CORS ---

struct OriginCase {
  const char* name;
  std::optional<std::string> origin;  // nullopt: no Origin header
  bool allowed;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failure message would show the struct as raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.name;
}

// An allowed origin must come back exactly as sent, not as a wildcard. For a refused one all three
// headers must be absent, not merely empty. The trace adds the request to each failure, since
// callers run this for several requests in one test.
void expectCors(const HttpResponse& r, const OriginCase& c, const std::string& what) {
  SCOPED_TRACE(what);
  if (c.allowed) {
    // Dereferences the optional, so a case marked allowed must carry an origin.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), *c.origin);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  } else {
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"))
        << r.header("Access-Control-Allow-Origin");
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Methods"));
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Headers"));
  }
}

class CorsTest : public SharedServerParamTest<OriginCase> {};

// A preflight is answered before routing matters: /no/such/path and /health/?q=1 give 404 to a GET
// but 204 here. A refused origin also gets 204, only without the CORS headers.
TEST_P(CorsTest, PreflightOnAnyPath) {
  const auto& c = GetParam();
  HeaderList headers;
  // The empty-string case still sends an Origin header with no value, which is a different request
  // from the nullopt case that sends none.
  if (c.origin) headers.emplace_back("Origin", *c.origin);
  headers.emplace_back("Access-Control-Request-Method", "POST");
  for (const char* path : {"/health", "/v1/stream", "/no/such/path", "/health/?q=1"}) {
    auto r = httpRequest(port(), "OPTIONS", path, headers);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    expectCors(r, c, std::string("OPTIONS ") + path);
  }
}

// The origin decides only the headers, never the status or body: a refused origin still gets its
// 200 or 404. The 404 is included because error replies must carry the headers too.
TEST_P(CorsTest, OtherRepliesCarryTheSameHeadersAndAreStillServed) {
  const auto& c = GetParam();
  HeaderList headers;
  if (c.origin) headers.emplace_back("Origin", *c.origin);

  auto health = httpRequest(port(), "GET", "/health", headers);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kDefaultHealth);
  expectCors(health, c, "GET /health");

  auto post = httpRequest(port(), "POST", "/health", headers, "{}");
  EXPECT_EQ(post.status, 200);
  expectCors(post, c, "POST /health");

  auto missing = httpRequest(port(), "GET", "/no/such/path", headers);
  EXPECT_EQ(missing.status, 404);
  expectCors(missing, c, "GET /no/such/path");
}

INSTANTIATE_TEST_SUITE_P(
    Front, CorsTest,
    ::testing::Values(OriginCase{"HttpLocalhost", "http://localhost", true},
                      OriginCase{"HttpsLocalhost", "https://localhost", true},
                      OriginCase{"HttpLoopback", "http://127.0.0.1", true},
                      OriginCase{"HttpsLoopback", "https://127.0.0.1", true},
                      OriginCase{"LocalhostWithPort", "http://localhost:3000", true},
                      OriginCase{"LoopbackWithPort", "https://127.0.0.1:8443", true},
                      OriginCase{"NoHeader", std::nullopt, false},
                      OriginCase{"EmptyHeader", "", false}, OriginCase{"Null", "null", false},
                      OriginCase{"DotAfterHost", "http://localhost.evil.com", false},
                      OriginCase{"DotAfterLoopback", "http://127.0.0.1.evil.com", false},
                      OriginCase{"DotAfterHostWithPort", "https://localhost.evil.com:443", false},
                      OriginCase{"CapitalScheme", "HTTP://localhost", false},
                      OriginCase{"CapitalHost", "http://LOCALHOST", false},
                      OriginCase{"TrailingSlash", "http://localhost/", false},
                      OriginCase{"LongerHostName", "http://localhostx", false},
                      OriginCase{"OtherScheme", "ws://localhost", false},
                      OriginCase{"Ipv6Loopback", "http://[::1]", false},
                      OriginCase{"NoScheme", "localhost", false},
                      OriginCase{"OtherHost", "http://example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Absence can't be waited for directly, so a last request that does get logged is sent on the same
// connection. Once its line shows up, any line for the earlier preflights would already be there.
TEST_F(SharedServerTest, PreflightLeavesNoAccessLogLine) {
  HttpConnection conn(port());
  auto r = conn.request("OPTIONS", "/health", {{"Origin", "http://localhost"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(conn.request("OPTIONS", "/preflight-probe?x=1").status, 204);
  // Lines are written in order on one connection: this one fences the above.
  EXPECT_EQ(conn.request("GET", "/preflight-fence").status, 404);
  ASSERT_TRUE(server_->waitForLog("GET /preflight-fence 404 ")) << server_->describe();
  EXPECT_EQ(messagesStartingWith(server_->logText(), "OPTIONS"), std::vector<std::string>{});
}

// --- routing ---

struct RouteCase {
  const char* method;
  const char* target;
};
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.method << " " << c.target;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique within a suite. GET with /health/?x=1 becomes GET__health__x_1. Targets that differ only
// in punctuation, such as /a/ and /a?, would collide under the same method.
std::string routeName(const RouteCase& c) {
  std::string name = std::string(c.method) + "_";
  for (const char* p = c.target; *p != '\0'; ++p) {
    // The cast is needed because isalnum has undefined behaviour for negative char values other
    // than EOF.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

class NotFoundTest : public SharedServerParamTest<RouteCase> {};

TEST_P(NotFoundTest, IsPlainText404) {
  auto r = httpRequest(port(), GetParam().method, GetParam().target);
  EXPECT_EQ(r.status, 404);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves room for a charset parameter.
  EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << r.header("Content-Type");
}

// Paths match exactly and with case. /try/ and /health/ are unknown although /try and /health
// exist, and a query string doesn't rescue the trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Front, NotFoundTest,
    ::testing::Values(RouteCase{"GET", "/health/"}, RouteCase{"POST", "/health/"},
                      RouteCase{"GET", "/health/?x=1"}, RouteCase{"GET", "/healthz"},
                      RouteCase{"GET", "/HEALTH"}, RouteCase{"GET", "/health/extra"},
                      RouteCase{"GET", "/"}, RouteCase{"GET", "/v1"},
                      RouteCase{"POST", "/no/such/path"}, RouteCase{"GET", "/try/"},
                      RouteCase{"GET", "/try/try.html"}, RouteCase{"GET", "/try/no-such-file.js"},
                      RouteCase{"GET", "/TRY"}),
    [](const auto& info) { return routeName(info.param); });

class HealthTest : public SharedServerParamTest<RouteCase> {};

TEST_P(HealthTest, AnswersWithModelAndStatus) {
  // The string_view makes this compare text; comparing the two char pointers would compare
  // addresses.
  auto r = httpRequest(port(), GetParam().method, GetParam().target, {},
                       std::string_view(GetParam().method) == "POST" ? "{\"x\":1}" : "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Exact text: one line of JSON with exactly one trailing line feed.
  EXPECT_EQ(r.body, kDefaultHealth);
}

// The health route answers these methods alike and ignores the query string. OPTIONS is missing
// because it is answered as a preflight with 204.
INSTANTIATE_TEST_SUITE_P(Front, HealthTest,
                         ::testing::Values(RouteCase{"GET", "/health"},
                                           RouteCase{"POST", "/health"},
                                           RouteCase{"PUT", "/health"},
                                           RouteCase{"DELETE", "/health"},
                                           RouteCase{"GET", "/health?x=1"}),
                         [](const auto& info) { return routeName(info.param); });

// --- the try page ---

struct PageFileCase {
  const char* target;
  const char* contentType;
  const char* startsWith;
};
void PrintTo(const PageFileCase& c, std::ostream* os) {
  *os << c.target;
}

class TryPageTest : public SharedServerParamTest<PageFileCase> {};

// The GET comes first because its body size is the Content-Length that the HEAD reply must
// announce. Any other method, here POST, must be refused with 405 and an Allow header.
TEST_P(TryPageTest, ServesItsOwnFilesUnderAStrictPolicy) {
  const auto& c = GetParam();
  auto r = httpRequest(port(), "GET", c.target);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), c.contentType);
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body.rfind(c.startsWith, 0), 0u) << r.body.substr(0, 80);

  HttpConnection connection(port());
  // A HEAD reply states a length but sends no bytes after the headers, so reading it must not wait
  // for a body.
  connection.writeRaw(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = connection.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");

  auto post = httpRequest(port(), "POST", c.target, {}, "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");
}

// The last column is the opening text of each served file, so changing the first line of a page
// file means changing its row here.
INSTANTIATE_TEST_SUITE_P(
    Front, TryPageTest,
    ::testing::Values(
        PageFileCase{"/try", "text/html; charset=utf-8", "<!doctype html>"},
        PageFileCase{"/try/try.js", "text/javascript; charset=utf-8", "// The try page"},
        PageFileCase{"/try/capture.js", "text/javascript; charset=utf-8", "// The microphone"},
        PageFileCase{"/try/resample.js", "text/javascript; charset=utf-8", "// Streaming"},
        PageFileCase{"/try/try.css", "text/css; charset=utf-8", ":root"},
        PageFileCase{"/try/icon.svg", "image/svg+xml", "<svg"}),
    [](const auto& info) {
      return routeName({"GET", info.param.target});
    });

// Compares the JSON with the tables compiled into this test, so a code added to the table but not
// served fails here. Equal sizes plus a lookup of each table entry also catch surplus entries, as
// long as the codes in the table are unique.
TEST_F(SharedServerTest, TryPageSetupHoldsEveryCodesWordsAndTheGate) {
  auto r = httpRequest(port(), "GET", "/try/setup.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto setup = nlohmann::json::parse(r.body);
  EXPECT_EQ(setup["speech_threshold"], stream::kSpeechThreshold);
  std::vector<std::string> codes;
  for (const auto& entry : setup["codes"]) codes.push_back(entry["code"]);
  ASSERT_EQ(codes.size(), stream::codeWordsTable().size());
  for (const auto& words : stream::codeWordsTable()) {
    auto it = std::find_if(setup["codes"].begin(), setup["codes"].end(),
                           [&](const auto& entry) { return entry["code"] == words.code; });
    // Must be fatal: the lines below dereference the iterator.
    ASSERT_NE(it, setup["codes"].end()) << words.code;
    EXPECT_EQ((*it)["meaning"], words.meaning);
    EXPECT_EQ((*it)["what_to_do"], words.whatToDo);
  }
}

// The Host header names something other than loopback while the connection itself goes to the
// usual port, so the 403 comes from the header alone.
TEST_F(SharedServerTest, TryPageKeepsTheHostCheck) {
  auto r = httpRequest(port(), "GET", "/try", {{"Host", "zemlo.example:18089"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":\"host not allowed\"}\n");
}

// --- listening addresses ---

TEST_F(SharedServerTest, NotReachableThroughOtherAddresses) {
  auto addresses = nonLoopbackAddresses();
  if (addresses.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  for (const auto& a : addresses) {
    auto ec = tryConnect(a, port(), 3s);
    EXPECT_TRUE(ec) << "connected to zemlo through " << a.to_string();
  }
}

// Connects to ::1 explicitly, to show that the same port is served on the IPv6 loopback as well.
TEST_F(SharedServerTest, ReachableOnIpv6Loopback) {
  if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no ::1";
  HttpConnection conn(port(), "::1");
  auto r = conn.request("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaultHealth);
}

// --- model in /health ---

struct ModelCase {
  const char* name;
  std::optional<std::string> env;  // nullopt: ASR_MODEL absent
  std::string model;
};
void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case starts its own process, because the model comes from the environment given at start
// and the shared server runs with the default.
class HealthModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(HealthModelTest, ReportsTheConfiguredModel) {
  auto opts = zemloOptions();
  // With nullopt the options stay untouched, whereas the empty case sets the variable to an empty
  // string. Both must end in the default model.
  if (GetParam().env) opts.env["ASR_MODEL"] = *GetParam().env;
  ZemloProcess z(opts);
  ASSERT_NO_THROW(z.start());
  for (const char* method : {"GET", "POST"}) {
    auto r = httpRequest(z.port(), method, "/health");
    EXPECT_EQ(r.status, 200) << method;
    ASSERT_GE(r.body.size(), 2u);
    // Checked on the raw text because the JSON parser skips trailing whitespace and would hide a
    // missing line feed. The size assertion above keeps size() - 2 from wrapping round on a short
    // body.
    EXPECT_EQ(r.body.substr(r.body.size() - 2), "}\n") << r.body;
    auto json = nlohmann::json::parse(r.body);
    EXPECT_EQ(json, nlohmann::json({{"model", GetParam().model}, {"status", "ok"}})) << r.body;
  }
}

// The last name holds a quote and a backslash, which must be escaped for the reply to parse. The
// comparison is made on parsed values, so it doesn't matter how the angle brackets are written.
INSTANTIATE_TEST_SUITE_P(Front, HealthModelTest,
                         ::testing::Values(ModelCase{"Absent", std::nullopt, kDefaultModel},
                                           ModelCase{"Empty", "", kDefaultModel},
                                           ModelCase{"Named", "paraformer-realtime-v2",
                                                     "paraformer-realtime-v2"},
                                           ModelCase{"NeedsEscaping", "a\"b\\c<d>", "a\"b\\c<d>"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- access log ---

// A server of its own, so every line in its log comes from this test.
class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_THROW(z_.start()); }

  // Access lines as "METHOD path status", each checked for its duration.
  std::vector<std::string> accessLines() {
    // Turns a message such as "GET /health 200 1.5ms" into "GET /health 200", as durations differ
    // from run to run. A malformed duration is reported as a failure, but the line is still
    // returned.
    std::vector<std::string> out;
    bool started = false;
    for (const auto& m : logMessages(z_.logText())) {
      // Start-up lines (up to the listening line) and subsystem lines
      // ("[hotword] ...") are no access lines.
      if (!started) {
        // The listening line only flips the flag and is itself skipped, so collecting begins with
        // the message after it.
        started = m.rfind("zemlo listening on", 0) == 0;
        continue;
      }
      if (m.rfind("[", 0) == 0) continue;
      auto cut = m.rfind(' ');
      EXPECT_TRUE(cut != std::string::npos && isGoDuration(m.substr(cut + 1))) << m;
      // A message without any space is kept whole, so it shows up in the caller's comparison
      // instead of vanishing.
      out.push_back(m.substr(0, cut == std::string::npos ? m.size() : cut));
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so each one gets a fresh process and log.
  ZemloProcess z_{zemloOptions()};
};

// The log holds the path without its query, so /missing?q=a%20b appears as /missing. The OPTIONS
// request leaves no line. Using one connection fixes the order, which lets the list be compared
// unsorted.
TEST_F(AccessLogTest, OneLinePerRequestOnOneConnection) {
  HttpConnection conn(z_.port());
  EXPECT_EQ(conn.request("GET", "/health?x=1").status, 200);
  EXPECT_EQ(conn.request("POST", "/health", {}, "{}").status, 200);
  EXPECT_EQ(conn.request("GET", "/missing?q=a%20b").status, 404);
  EXPECT_EQ(conn.request("PUT", "/health/").status, 404);
  EXPECT_EQ(conn.request("OPTIONS", "/health").status, 204);
  EXPECT_EQ(conn.request("GET", "/fence").status, 404);
  ASSERT_TRUE(z_.waitForLog("GET /fence 404 ")) << z_.describe();

  EXPECT_EQ(accessLines(),
            (std::vector<std::string>{"GET /health 200", "POST /health 200", "GET /missing 404",
                                      "PUT /health/ 404", "GET /fence 404"}));
}

// The two requests use separate connections, so their lines may be written in either order. Seeing
// the DELETE line doesn't prove that the GET line is there, hence the second wait for two lines
// and the sort before comparing.
TEST_F(AccessLogTest, OneLinePerConnectionAndStdoutMirrorsTheFile) {
  EXPECT_EQ(httpRequest(z_.port(), "GET", "/health").status, 200);
  EXPECT_EQ(httpRequest(z_.port(), "DELETE", "/nowhere?a=1").status, 404);
  ASSERT_TRUE(z_.waitForLog("DELETE /nowhere 404 ")) << z_.describe();
  ASSERT_TRUE(eventually([&] { return accessLines().size() >= 2; }));

  auto lines = accessLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"DELETE /nowhere 404", "GET /health 200"}));
  // Each line goes to stdout before the file, so stdout catches up with it.
  EXPECT_TRUE(eventually([&] { return z_.stdoutText() == z_.logText(); }))
      << "stdout:\n"
      << z_.stdoutText() << "file:\n"
      << z_.logText();
  // Covers the whole log, start-up lines included, not just the access lines.
  for (const auto& line : splitLines(z_.logText())) EXPECT_TRUE(hasLogPrefix(line)) << line;
}

}  // namespace
}  // namespace zemlo::test
