// The dialer, the WebSocket client and the HTTPS client against the
// stand-in cloud over real TLS, trusting only a CA made for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/https_client.h"
#include "platform/net/net_error.h"
#include "platform/net/websocket.h"
#include "standin/fake_cloud.h"
#include "standin/ports.h"
#include "support/connect_proxy.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "upstream.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::FakeCloud;
using test::runAwaitable;
using test::TestCa;

// Tests look for this value in the Authorization header and check that it stays out of an error
// text.
constexpr const char* kKey = "sk-test-not-real";

// The host argument carries its port as well. The model travels in the query, where the handshake
// test reads it back.
std::string realtimeUrl(const std::string& host) {
  return "wss://" + host + "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime";
}

// The members depend on their order: ca_ must exist before cloud_, whose certificate it signs in
// the constructor. gtest makes a new fixture for each test, so recorded sessions, requests and
// connection counts start empty each time.
class UpstreamClientTest : public ::testing::Test {
 protected:
  UpstreamClientTest() : cloud_(test::cloudCert(ca_)) {
    tls_.add_certificate_authority(asio::buffer(ca_.certPem()));
  }

  // No proxy from the machine's environment leaks into these tests.
  DialOptions direct() { return DialOptions{&tls_, ProxySettings{}}; }

  // Dials and hangs up at once: a connection must not outlive the
  // io_context that runs it.
  Status dial(const std::string& host, DialOptions options,
              Clock::duration limit = kWebSocketHandshakeLimit) {
    // The lambda captures by reference and the coroutine goes on using those captures, so it has
    // to finish inside this full expression, while the lambda and the parameters are alive.
    return runAwaitable([&]() -> awaitable<Status> {
      auto conn = co_await dialWebSocket(realtimeUrl(host), upstream::realtimeHeaders(kKey),
                                         std::move(options), limit);
      if (!conn.ok()) co_return conn.error();
      (*conn)->close();
      // An empty Status means success, so has_value() on a dial's result means that it failed.
      co_return std::nullopt;
    }());
  }

  // Turns success into readable text, so a search for an error phrase fails with "(connected)"
  // instead of dereferencing an empty Status.
  static std::string errorText(const Status& s) { return s ? s->text() : "(connected)"; }

  TestCa ca_;
  FakeCloud cloud_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

TEST_F(UpstreamClientTest, HandshakeCarriesTheHeadersAndTheModel) {
  cloud_.setRealtimeScript([](test::RealtimePeer& peer) {
    peer.sendText(R"({"type":"session.created"})");
    peer.sendBinary(R"({"type":"session.updated"})");
    // Holds the script until the client's session.finish arrives, the one message that the test
    // waits for below.
    peer.receive();
  });
  // Once by IP address and once by name, which gives two sessions whose handshakes must look
  // alike.
  for (const std::string& host : {cloud_.host(), cloud_.hostByName()}) {
    runAwaitable([&]() -> awaitable<void> {
      auto conn =
          co_await dialWebSocket(realtimeUrl(host), upstream::realtimeHeaders(kKey), direct());
      // gtest's own ASSERT macros contain a plain return, which a coroutine may not have, hence
      // CO_ASSERT inside the awaitables.
      CO_ASSERT(conn.ok(), conn.error().text());
      auto event = co_await (*conn)->read();
      CO_ASSERT(event.ok(), event.error().text());
      EXPECT_EQ(*event, R"({"type":"session.created"})");
      auto binary = co_await (*conn)->read();  // binary messages read like text
      CO_ASSERT(binary.ok(), binary.error().text());
      EXPECT_EQ(*binary, R"({"type":"session.updated"})");
      EXPECT_FALSE((co_await (*conn)->writeText("{\"type\":\"session.finish\"}")).has_value());
    }());
  }
  // A finished write only means that the bytes left the client. Waiting for the first message of
  // session index 1, the second session, keeps the checks below from running ahead of the cloud.
  ASSERT_TRUE(cloud_.waitForMessages(1, 1));
  for (const auto& session : cloud_.realtimeSessions()) {
    EXPECT_EQ(session.handshake.authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(session.handshake.openAiBeta, "realtime=v1");
    EXPECT_EQ(session.handshake.model, "qwen3-asr-flash-realtime");
    // The client must offer neither a subprotocol nor an extension such as compression.
    EXPECT_FALSE(session.handshake.hasHeader("Sec-WebSocket-Protocol"));
    EXPECT_FALSE(session.handshake.hasHeader("Sec-WebSocket-Extensions"));
  }
}

// Writes that back up while the cloud is not reading wait for the socket and
// still arrive whole and in order: an audio-sized frame is joined on the
// stack before OpenSSL sees it, and one that must wait goes on from a copy.
TEST_F(UpstreamClientTest, WritesThatBackUpArriveWholeAndInOrder) {
  // Each message is a little over 4300 bytes, so the total is about 8.6 MB.
  constexpr std::size_t kMessages = 2000;  // far more than the sockets hold
  cloud_.setRealtimeScript([](test::RealtimePeer& peer) {
    // The pause lets the client fill the socket buffers, so that later writes really have to wait.
    peer.stopReading(300ms);
    for (std::size_t i = 0; i < kMessages; ++i) {
      if (!peer.receive().isMessage()) return;
    }
  });
  // Number and letter both depend on the index: message 27 carries "seq":27 and a run of 'B', as
  // 27 % 26 is 1. A lost, swapped or spliced frame therefore differs from what is expected at its
  // place. The receiving side is compared against the same function.
  auto messageAt = [](std::size_t i) {
    std::string m = "{\"seq\":" + std::to_string(i) + ",\"audio\":\"";
    m.append(4300, static_cast<char>('A' + i % 26));
    return m + "\"}";
  };
  runAwaitable([&]() -> awaitable<void> {
    auto conn = co_await dialWebSocket(realtimeUrl(cloud_.host()), upstream::realtimeHeaders(kKey),
                                       direct());
    CO_ASSERT(conn.ok(), conn.error().text());
    // The deadline is renewed for each message, so the 10 s bound a single write and not the whole
    // transfer. They also leave ample room for the 300 ms in which the cloud does not read.
    for (std::size_t i = 0; i < kMessages; ++i) {
      (*conn)->setWriteDeadline(Clock::now() + 10s);
      auto err = co_await (*conn)->writeText(messageAt(i));
      CO_ASSERT(!err.has_value(), "write " + std::to_string(i) + ": " + err->text());
    }
    (*conn)->close();
  }());
  ASSERT_TRUE(cloud_.waitForMessages(0, kMessages));
  const auto sessions = cloud_.realtimeSessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Must hold before the loop below indexes the messages.
  ASSERT_EQ(sessions[0].messages.size(), kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Comparing inside ASSERT_TRUE keeps two payloads of over 4 KB out of the failure output, and
    // the index says which one differed.
    ASSERT_TRUE(sessions[0].messages[i].data == messageAt(i)) << "message " << i;
  }
}

TEST_F(UpstreamClientTest, RefusedHandshakeYieldsItsStatus) {
  // The text is the same for every refusal, so a caller that must tell 401 from 429 needs
  // httpStatusOf.
  for (int status : {401, 403, 429, 500}) {
    cloud_.refuseRealtime(status, R"({"message":"no"})");
    auto failure = dial(cloud_.host(), direct());
    ASSERT_TRUE(failure.has_value()) << status;
    EXPECT_EQ(httpStatusOf(*failure), status);
    EXPECT_EQ(failure->text(), "websocket: bad handshake");
  }
}

TEST_F(UpstreamClientTest, CertificatesThatDoNotProveTheHostAreRefused) {
  // The first two certificates fail on trust, however the host is addressed. The last two come
  // from the trusted CA and fail on identity alone: one has the right IP but is dialed by name,
  // the other has the right name but is dialed by IP. A match of the other kind must not help.
  struct Case {
    const char* name;
    test::TestCert cert;
    bool byName;  // address the stand-in as "localhost" rather than 127.0.0.1
  };
  const Case cases[] = {
      {"untrusted, by IP", TestCa::selfSigned({"localhost"}, {"127.0.0.1"}), false},
      {"untrusted, by name", TestCa::selfSigned({"localhost"}, {"127.0.0.1"}), true},
      {"another name", ca_.issue({"other.test"}, {"127.0.0.1"}), true},
      {"another IP", ca_.issue({"localhost"}, {"127.0.0.2"}), false},
  };
  for (const Case& c : cases) {
    FakeCloud wrong(c.cert);
    auto conn = dial(c.byName ? wrong.hostByName() : wrong.host(), direct());
    EXPECT_NE(errorText(conn).find("tls: failed to verify certificate"), std::string::npos)
        << c.name << ": " << errorText(conn);
  }
}

TEST_F(UpstreamClientTest, RsaCertificatesWorkToo) {
  // Signed by the fixture's CA, so the client context verifies it without any change.
  FakeCloud rsa(test::cloudCert(ca_, test::KeyType::kRsa2048));
  auto failure = dial(rsa.host(), direct());
  EXPECT_FALSE(failure.has_value()) << errorText(failure);
}

TEST_F(UpstreamClientTest, TransportFailuresCarryTheirPhrases) {
  // Nothing listens on this port, so the connect itself fails and no TLS is involved.
  auto refused = dial("127.0.0.1:" + std::to_string(test::freeLoopbackPort()), direct());
  EXPECT_NE(errorText(refused).find("connection refused"), std::string::npos) << errorText(refused);

  // This peer never completes the handshake. The short limit replaces the default one to keep the
  // test quick.
  auto silent = dial(cloud_.silentHost(), direct(), 300ms);
  EXPECT_NE(errorText(silent).find("i/o timeout"), std::string::npos) << errorText(silent);
  // The first operand guards the dereference in case the dial unexpectedly succeeded.
  EXPECT_TRUE(silent && isTimeout(*silent));
}

TEST_F(UpstreamClientTest, ProxiedTargetsGoThroughConnect) {
  test::ConnectProxy proxy(cloud_.port());
  proxy.requireCredentials("ann", "s3cret");
  const std::string target = std::string(test::kCloudName) + ":" + std::to_string(cloud_.port());

  auto viaProxy = [&](std::string proxyUrl) {
    return dial(target, DialOptions{&tls_, ProxySettings{proxyUrl, ""}});
  };
  // User and password in the proxy URL must turn into a Basic Proxy-Authorization header on the
  // CONNECT request. Without them the proxy answers 407, and that status has to show up in the
  // error.
  auto ok = viaProxy(proxy.urlWithCredentials("ann", "s3cret"));
  EXPECT_FALSE(ok.has_value()) << errorText(ok);
  auto denied = viaProxy(proxy.url());
  EXPECT_NE(errorText(denied).find("407"), std::string::npos) << errorText(denied);

  auto requests = proxy.requests();
  // The proxy records refused requests too, so index 0 is the accepted dial and index 1 the denied
  // one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, target);
  EXPECT_EQ(requests[0].proxyAuthorization, "Basic YW5uOnMzY3JldA==");
  EXPECT_FALSE(requests[1].hasProxyAuthorization);
  EXPECT_EQ(errorText(denied).find("s3cret"), std::string::npos);
}

TEST_F(UpstreamClientTest, ProxyThatCannotBeReachedIsAnErrorNamingIt) {
  // The error must give both the proxy's URL and the cause, so that a dead proxy is not mistaken
  // for a dead target. The target's name is under the reserved .test domain and need not exist.
  std::string down = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto conn = dial("dashscope.test:443", DialOptions{&tls_, ProxySettings{down, ""}});
  EXPECT_NE(errorText(conn).find("proxyconnect tcp: " + down), std::string::npos)
      << errorText(conn);
  EXPECT_NE(errorText(conn).find("connection refused"), std::string::npos) << errorText(conn);
}

TEST_F(UpstreamClientTest, LoopbackTargetsAreNeverProxied) {
  test::ConnectProxy proxy(cloud_.port());
  auto failure = dial(cloud_.host(), DialOptions{&tls_, ProxySettings{proxy.url(), ""}});
  EXPECT_FALSE(failure.has_value()) << errorText(failure);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(UpstreamClientTest, DefaultContextTrustsWhatSslCertFileNames) {
  // The process-wide context reads the variable when it is first made, so
  // no other test may use it.
  test::TempDir dir;
  ::setenv("SSL_CERT_FILE", ca_.writeCaFile(dir.path()).c_str(), 1);
  // A null context selects the process-wide one. It has no other way to know the test's CA, so a
  // successful dial proves that the file was loaded. The variable and the directory must both last
  // until this dial has returned.
  auto failure = dial(cloud_.hostByName(), DialOptions{nullptr, ProxySettings{}});
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(failure.has_value()) << errorText(failure);
}

class HttpsPostTest : public UpstreamClientTest {
 protected:
  HttpsPost post(std::string path) {
    HttpsPost call;
    call.url = "https://" + cloud_.host() + path;
    call.headers = upstream::postHeaders(kKey);
    call.body = R"({"model":"qwen-flash"})";
    call.dial = direct();
    return call;
  }
};

TEST_F(HttpsPostTest, SendsTheRequestAndReturnsAnyStatusWithItsBody) {
  // Unlike a refused WebSocket handshake, a 429 or 500 is no error here: ok() is true and the
  // caller has to look at the status.
  for (int status : {200, 429, 500}) {
    cloud_.setReply(test::kChatPath, test::HttpReply{status, R"({"choices":[]})"});
    auto reply = runAwaitable(httpsPost(post(std::string(test::kChatPath))));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, R"({"choices":[]})");
  }
  auto requests = cloud_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"model":"qwen-flash"})");
}

TEST_F(HttpsPostTest, OverallLimitEndsACallThatGetsNoReply) {
  test::HttpReply never;
  never.neverReply = true;
  cloud_.setReply(test::kGenerationPath, never);
  auto call = post(std::string(test::kGenerationPath));
  call.timeout = 300ms;
  auto reply = runAwaitable(httpsPost(std::move(call)));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(isTimeout(reply.error()));
  EXPECT_NE(reply.error().text().find("i/o timeout"), std::string::npos) << reply.error().text();
  // The error must not repeat the key that was sent in the request's header.
  EXPECT_EQ(reply.error().text().find(kKey), std::string::npos);
}

TEST_F(HttpsPostTest, CancellationEndsTheCall) {
  test::HttpReply slow;
  slow.delay = 10s;
  cloud_.setReply(test::kGenerationPath, slow);
  asio::cancellation_signal cancel;
  auto call = post(std::string(test::kGenerationPath));
  // A slot is only a handle to its signal, so the signal has to outlive the call. Here it is
  // declared first and the call ends within this scope.
  call.cancel = cancel.slot();
  auto reply = runAwaitable([&]() -> awaitable<Result<HttpsResponse>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    // The || operator cancels the other side as soon as one side succeeds. The right side
    // therefore emits at 200 ms and then sleeps for 60 s: if it returned at once, the operator
    // itself would cancel the call and the slot would go untested. The call reports its
    // cancellation as a Result, so its side finishes first and wins.
    auto result = co_await (httpsPost(std::move(call)) || [&]() -> awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      cancel.emit(asio::cancellation_type::terminal);
      co_await asio::steady_timer(co_await asio::this_coro::executor, 60s)
          .async_wait(asio::use_awaitable);
    }());
    // Index 0 is the call's own result. A call that ignored the signal could still get here with
    // the reply due after 10 s, which the ok() check below catches.
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return Error("the call outlived its cancellation");
  }());
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("context canceled"), std::string::npos)
      << reply.error().text();
}

// --- kept connections ---

// A body made while it is sent, that can or cannot start again.
class FixedBody final : public BodyProducer {
 public:
  FixedBody(std::string bytes, bool canRewind) : bytes_(std::move(bytes)), canRewind_(canRewind) {}
  // The length of the whole body, whatever has been read so far.
  std::uint64_t size() const override { return bytes_.size(); }
  // Hands out the bytes piece by piece and returns 0 at the end. With 22 bytes and a 16-byte
  // buffer, successive calls give 16, 6 and 0.
  Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  // When it refuses, the position stays where it was, so bytes already read cannot be had again.
  bool rewind() override {
    if (canRewind_) at_ = 0;
    return canRewind_;
  }

 private:
  std::string bytes_;
  bool canRewind_;
  std::size_t at_ = 0;
};

// kString sends the request's own string without a producer; the other two go through a FixedBody
// that differs only in whether it can rewind.
enum class Body { kString, kRewindable, kOneShot };

struct KeptCase {
  const char* name;
  bool closeAfterFirst;    // the first reply says "Connection: close"
  bool closeWhileIdle;     // the server closes the kept connection between the calls
  bool dropSecondRequest;  // the server closes the kept connection on the second request
  Body body;
  bool secondOk;
  std::size_t connections;  // accepted by the stand-in
};

TEST_F(HttpsPostTest, FollowingCallsReuseTheConnectionWhileTheServerKeepsIt) {
  // One connection means that the second call reused the first one's, two mean that it dialed
  // again. When a reused connection drops, the request is sent once more on a new one, which needs
  // the body from its start. A string or a rewindable producer can give that; a one-shot body
  // cannot, so its call fails without a second dial.
  const std::vector<KeptCase> cases = {
      {"Kept", false, false, false, Body::kString, true, 1},
      {"ServerSaidClose", true, false, false, Body::kString, true, 2},
      {"ClosedWhileIdle", false, true, false, Body::kString, true, 2},
      {"DroppedOnReuse", false, false, true, Body::kString, true, 2},
      {"DroppedOnReuseRewindableBody", false, false, true, Body::kRewindable, true, 2},
      {"DroppedOnReuseOneShotBody", false, false, true, Body::kOneShot, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeCloud cloud(test::cloudCert(ca_));
    auto served = std::make_shared<std::atomic<int>>(0);
    // Counts requests, including dropped ones. In the dropped cases the reused connection carries
    // request 2 and the repeat is request 3, which gets a normal reply. Echoing the body shows
    // that the repeat arrived complete.
    cloud.setResponder(test::kChatPath, [&c, served](const test::RequestRecord& request) {
      int n = ++*served;
      test::HttpReply reply(200, request.body);
      reply.closeConnection = n == 1 && c.closeAfterFirst;
      reply.dropConnection = n == 2 && c.dropSecondRequest;
      return reply;
    });
    auto call = [&](BodyProducer* producer) {
      HttpsPost p = post(std::string(test::kChatPath));
      p.url = "https://" + cloud.host() + std::string(test::kChatPath);
      p.producer = producer;
      return httpsPost(std::move(p));
    };
    // The request holds only a raw pointer to the producer, so the body lives outside the
    // coroutine that sends it.
    FixedBody body(R"({"model":"qwen-flash"})", c.body == Body::kRewindable);
    BodyProducer* second = c.body == Body::kString ? nullptr : &body;
    // Both calls share one run, because a connection kept by the first cannot outlive the
    // io_context it belongs to.
    auto replies = runAwaitable([&]() -> awaitable<std::vector<Result<HttpsResponse>>> {
      std::vector<Result<HttpsResponse>> out;
      out.push_back(co_await call(nullptr));
      if (c.closeWhileIdle) {
        // The reply can arrive before the stand-in counts the connection idle.
        EXPECT_TRUE(cloud.waitForIdleConnections(1, std::chrono::seconds(5)));
        cloud.closeIdleConnections();
      }
      out.push_back(co_await call(second));
      co_return out;
    }());
    ASSERT_TRUE(replies[0].ok()) << replies[0].error().text();
    EXPECT_EQ(replies[0]->body, R"({"model":"qwen-flash"})");
    EXPECT_EQ(replies[1].ok(), c.secondOk) << (replies[1].ok() ? "" : replies[1].error().text());
    if (replies[1].ok()) {
      EXPECT_EQ(replies[1]->body, R"({"model":"qwen-flash"})");
    }
    EXPECT_EQ(cloud.acceptedConnections(), c.connections);
  }
}

// A fresh connection resumes the TLS session of the one before, under the
// same verification; another host name does not get it.
TEST_F(HttpsPostTest, FreshConnectionsResumeTheTlsSessionOfTheirHost) {
  cloud_.setReply(test::kChatPath, test::HttpReply{200, "{}"});
  auto statuses = runAwaitable([&]() -> awaitable<std::vector<int>> {
    std::vector<int> out;
    // The first call makes a full handshake, the second resumes its session, and the third reaches
    // the same server by another name and starts afresh. That gives three connections and one
    // resumption.
    for (const std::string& host : {cloud_.host(), cloud_.host(), cloud_.hostByName()}) {
      HttpsPost call = post(std::string(test::kChatPath));
      call.url = "https://" + host + std::string(test::kChatPath);
      auto reply = co_await httpsPost(std::move(call));
      // A failed call is noted as 0, which the comparison with 200 then reports.
      out.push_back(reply.ok() ? reply->status : 0);
      // The reply can arrive before the stand-in counts the connection idle.
      EXPECT_TRUE(cloud_.waitForIdleConnections(1, std::chrono::seconds(5)));
      cloud_.closeIdleConnections();  // the next call dials
    }
    co_return out;
  }());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(cloud_.acceptedConnections(), 3u);
  EXPECT_EQ(cloud_.resumedSessions(), 1u);
}

// Through the stand-in's latency stage, a first call pays the TCP, TLS and
// request round trips, a following one on the kept connection one.
TEST_F(HttpsPostTest, LatencyStageHoldsEachRoundTrip) {
  test::FakeCloudOptions options;
  options.roundTrip = 100ms;
  test::FakeCloud far(test::cloudCert(ca_), options);
  far.setReply(test::kChatPath, test::HttpReply{200, "{}"});
  auto times = runAwaitable([&]() -> awaitable<std::vector<Clock::duration>> {
    std::vector<Clock::duration> out;
    for (int i = 0; i < 2; ++i) {
      HttpsPost call = post(std::string(test::kChatPath));
      call.url = "https://" + far.host() + std::string(test::kChatPath);
      auto began = Clock::now();
      auto reply = co_await httpsPost(std::move(call));
      // A failed call counts as zero time and so misses the lower bounds below.
      out.push_back(reply.ok() ? Clock::now() - began : Clock::duration::zero());
    }
    co_return out;
  }());
  // Three round trips of 100 ms make 300 ms, a single one 100 ms. Only lower bounds are checked,
  // so a slow machine cannot fail the test.
  EXPECT_GE(times[0], 300ms);
  EXPECT_GE(times[1], 100ms);
  EXPECT_EQ(far.acceptedConnections(), 1u);
}

}  // namespace
}  // namespace zemlo::platform
