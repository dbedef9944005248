/*
 * Drives the HTTP front pieces in process: a request and a FakeWriter go into a handler,
 * runAwaitable runs the coroutine, and the assertions then look at the status, headers and body
 * left in the writer. Recorder supplies the inner handler for the CORS middleware and the mux, so
 * a test can tell a reply made by the wrapper from one passed through. The remaining tests call
 * the origin rule, the reply helpers and the status-recording writer directly.
 */
#include "front/middleware.h"
#include "front/mux.h"
#include "front/replies.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace zemlo {
namespace {

using test::FakeWriter;
using test::makeRequest;
using test::runAwaitable;

TEST(IsAllowedOrigin, MatchesLoopbackOriginsWithOptionalPort) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"https://localhost", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:8443", true},
      {"http://localhost:", true},  // a colon is all the rule asks for
      {"", false},
      {"null", false},
      {"http://localhost.evil.com", false},
      {"http://localhost/", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://[::1]", false},
      {"http://127.0.0.2", false},
      {"ws://localhost", false},
      {"http://localhos", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAllowedOrigin(c.origin), c.allowed) << "origin: \"" << c.origin << "\"";
  }
}

// A handler that answers with a fixed status, counting its calls.
struct Recorder {
  int calls = 0;
  // The lambda keeps a pointer to this Recorder, so the Recorder must outlive the handler and
  // whatever wraps it.
  http::Handler handler(int status) {
    return [this, status](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      ++calls;
      writeError(w, status, "x");
      co_return;
    };
  }
};

TEST(CorsMiddleware, OptionsIsAnsweredHereWithOrWithoutOrigin) {
  for (std::string_view origin : {"http://localhost:3000", "", "https://evil.example"}) {
    Recorder next;
    // The inner handler would answer 500, so a preflight that slipped through would show in the
    // status as well as in the call count.
    auto h = corsMiddleware(next.handler(500));
    FakeWriter w;
    auto r = makeRequest("OPTIONS", "/no/such/route");
    if (!origin.empty()) r.head.set("Origin", origin);
    runAwaitable(h(w, r));
    EXPECT_EQ(next.calls, 0);
    EXPECT_EQ(w.status, 204);
    EXPECT_TRUE(w.body.empty());
    // The 204 does not depend on the origin; the header does. The localhost origin gets one, the
    // foreign one and the request without Origin get none.
    EXPECT_EQ(w.headers.count("Access-Control-Allow-Origin"), isAllowedOrigin(origin) ? 1u : 0u)
        << origin;
  }
}

TEST(CorsMiddleware, AllowedOriginGetsTheThreeHeadersAndTheHandlerReply) {
  Recorder next;
  auto h = corsMiddleware(next.handler(405));
  FakeWriter w;
  auto r = makeRequest("GET", "/v1/refine");
  r.head.set("Origin", "http://127.0.0.1:1234");
  runAwaitable(h(w, r));
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(w.status, 405);
  // The origin is echoed with its port, not replaced by a wildcard, and the inner 405 still
  // carries the headers so that a browser page can read the error.
  EXPECT_EQ(w.headers["Access-Control-Allow-Origin"], "http://127.0.0.1:1234");
  EXPECT_EQ(w.headers["Access-Control-Allow-Methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(w.headers["Access-Control-Allow-Headers"], "Content-Type, Authorization");
  EXPECT_EQ(w.headers.count("Vary"), 0u);
  EXPECT_EQ(w.headers.count("Access-Control-Allow-Credentials"), 0u);
}

TEST(CorsMiddleware, OtherOriginIsServedWithoutHeaders) {
  Recorder next;
  auto h = corsMiddleware(next.handler(200));
  FakeWriter w;
  auto r = makeRequest("POST", "/health");
  r.head.set("Origin", "null");
  runAwaitable(h(w, r));
  // A refused origin is not blocked here: the handler runs, and withholding the header leaves it
  // to the browser to hide the reply.
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(w.headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST(CorsMiddleware, LowerCaseOptionsIsNotPreflight) {
  Recorder next;
  auto h = corsMiddleware(next.handler(405));
  FakeWriter w;
  // HTTP method names are case-sensitive, so "options" is an ordinary unknown method and goes to
  // the handler.
  auto r = makeRequest("options", "/health");
  runAwaitable(h(w, r));
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(w.status, 405);
}

TEST(ResponseWriterWrapper, RecordsTheLastStatusAndForwards) {
  FakeWriter inner;
  StatusRecorder w(inner);
  EXPECT_EQ(w.status, 200);
  w.writeHeader(404);
  w.writeHeader(500);  // superfluous for the peer, still recorded
  w.write("body");
  // The two statuses differ on purpose: the recorder keeps the last code, 500, while the fake
  // keeps the first, 404, as a peer would see it.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(inner.status, 404);
  EXPECT_EQ(inner.writeHeaderCalls, (std::vector<int>{404, 500}));
  EXPECT_EQ(inner.body, "body");
}

TEST(ResponseWriterWrapper, HijackOfAWriterThatCannotHandOverFails) {
  FakeWriter inner;
  StatusRecorder w(inner);
  auto got = w.hijack();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "underlying ResponseWriter does not support Hijack");
}

TEST(WriteJson, SetsTypeStatusAndOneLine) {
  FakeWriter w;
  // A type set earlier must be replaced, not kept or doubled.
  w.headers.set("Content-Type", "text/html");
  writeJSON(w, 201, nlohmann::json{{"b", 1}, {"a", "<x>"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  // Keys come out sorted, not in insertion order, and angle brackets are escaped so that the text
  // cannot form markup.
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cx\\u003e\",\"b\":1}\n");
}

TEST(WriteError, IsTheOneMemberObject) {
  FakeWriter w;
  writeError(w, 405, "method not allowed");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");
}

TEST(ServeMux, MatchesExactPathsOnly) {
  Recorder health;
  ServeMux mux;
  mux.handle("/health", health.handler(200));
  auto h = mux.handler();
  struct Case {
    std::string_view target;
    int status;
  };
  for (const Case& c : {Case{"/health", 200}, Case{"/health?x=1", 200}, Case{"/health/", 404},
                        Case{"/Health", 404}, Case{"/", 404}, Case{"/health%2F", 404}}) {
    FakeWriter w;
    auto r = makeRequest("GET", c.target);
    runAwaitable(h(w, r));
    EXPECT_EQ(w.status, c.status) << c.target;
  }
  // Two of the six targets reach the handler, the plain one and the one with a query; the 404
  // replies come from the mux itself.
  EXPECT_EQ(health.calls, 2);
}

}  // namespace
}  // namespace zemlo
