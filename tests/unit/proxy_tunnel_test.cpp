// The dialer through SOCKS5 and https:// proxies, against in-process
// proxies and the stand-in cloud over real TLS: what each proxy is asked,
// and what each of its failures says and is.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/net_error.h"
#include "platform/net/url.h"
#include "platform/net/websocket.h"
#include "standin/fake_cloud.h"
#include "standin/ports.h"
#include "support/connect_proxy.h"
#include "support/fake_http.h"
#include "support/socks_proxy.h"
#include "upstream.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::TestCa;

// A documentation address the SOCKS proxy maps to the cloud like any other
// target: a socks5:// dial sends an address without looking anything up.
constexpr const char* kCloudAddress = "192.0.2.10";
constexpr const char* kCloudAddress6 = "2001:db8::10";

struct Outcome {
  std::string error;  // "" when the session was set up
  ErrorKind kind = ErrorKind::other;
  int number = 0;
};

class ProxyTunnelTest : public ::testing::Test {
 protected:
  ProxyTunnelTest()
      : cloud_(ca_.issue({"localhost", test::kCloudName},
                         {"127.0.0.1", "::1", kCloudAddress, kCloudAddress6})) {
    tls_.add_certificate_authority(asio::buffer(ca_.certPem()));
    cloud_.setRealtimeScript([](test::RealtimePeer& peer) {
      peer.sendText(R"({"type":"session.created"})");
      peer.receive();
    });
  }

  std::string target(const std::string& host) const {
    return joinHostPort(host, std::to_string(cloud_.port()));
  }

  // Dials through the proxy, reads the cloud's first event and hangs up;
  // then the loop keeps running until settled() holds (at most 1.5 s).
  Outcome dial(const std::string& proxyUrl, const std::string& host = test::kCloudName,
               std::function<bool()> settled = {}) {
    // Made outside the coroutine: g++ 12 mishandles aggregate temporaries
    // inside a co_await expression.
    DialOptions options{&tls_, ProxySettings{proxyUrl, ""}};
    const std::string url = "wss://" + target(host) + "/api-ws/v1/realtime?model=m";
    return test::runAwaitable([&]() -> awaitable<Outcome> {
      auto conn = co_await dialWebSocket(url, upstream::realtimeHeaders("sk"), options,
                                         std::chrono::seconds(10));
      if (!conn.ok()) co_return Outcome{conn.error().text(), conn.error().kind(), conn.error().number()};
      auto event = co_await (*conn)->read();
      (*conn)->close();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; settled && !settled() && i < 30; ++i) {
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      if (!event.ok()) co_return Outcome{"read: " + event.error().text()};
      EXPECT_EQ(*event, R"({"type":"session.created"})");
      co_return Outcome{};
    }());
  }

  TestCa ca_;
  test::FakeCloud cloud_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

TEST_F(ProxyTunnelTest, Socks5) {
  struct Case {
    std::string name;
    std::function<void(test::SocksProxy&)> arrange;
    std::function<std::string(const test::SocksProxy&)> url;
    std::string host;
    std::string error;  // "" for a session set up; else after "proxyconnect tcp: <proxy>: "
    ErrorKind kind;
    test::SocksRequest asked;  // what the proxy must have been asked (addressType 0: nothing)
  };
  auto plain = [](std::string scheme) {
    return [scheme](const test::SocksProxy& p) { return p.url(scheme); };
  };
  auto withCredentials = [](std::string scheme, std::string user, std::string password) {
    return [=](const test::SocksProxy& p) { return p.urlWithCredentials(scheme, user, password); };
  };
  auto needs = [](const char* user, const char* password) {
    return [=](test::SocksProxy& p) { p.requireCredentials(user, password); };
  };
  const std::vector<Case> cases = {
      {"socks5h sends the name", {}, plain("socks5h"), test::kCloudName, "", ErrorKind::other,
       {{0}, "", "", 3, test::kCloudName}},
      {"socks5 sends an IPv4 address", {}, plain("socks5"), kCloudAddress, "", ErrorKind::other,
       {{0}, "", "", 1, kCloudAddress}},
      {"socks5 sends an IPv6 address", {}, plain("socks5"), kCloudAddress6, "", ErrorKind::other,
       {{0}, "", "", 4, kCloudAddress6}},
      {"user name and password", needs("ann", "s3 cr@t"),
       withCredentials("socks5h", "ann", "s3 cr@t"), test::kCloudName, "", ErrorKind::other,
       {{0, 2}, "ann", "s3 cr@t", 3, test::kCloudName}},
      {"wrong password", needs("ann", "s3cret"), withCredentials("socks5h", "ann", "guess"),
       test::kCloudName, "socks: authentication failed", ErrorKind::other,
       {{0, 2}, "ann", "guess", 0, ""}},
      {"credentials required, none given", needs("ann", "s3cret"), plain("socks5h"),
       test::kCloudName, "socks: the proxy requires a user name and password", ErrorKind::other,
       {{0}, "", "", 0, ""}},
      {"connection refused", [](test::SocksProxy& p) { p.refuseWith(5); }, plain("socks5h"),
       test::kCloudName, "socks connect: connection refused by the proxy", ErrorKind::refused,
       {{0}, "", "", 3, test::kCloudName}},
      {"not allowed", [](test::SocksProxy& p) { p.refuseWith(2); }, plain("socks5"), kCloudAddress,
       "socks connect: connection not allowed by the proxy's rules", ErrorKind::other,
       {{0}, "", "", 1, kCloudAddress}},
      {"unknown reply", [](test::SocksProxy& p) { p.refuseWith(0x42); }, plain("socks5h"),
       test::kCloudName, "socks connect: the proxy answered with unknown reply code 66",
       ErrorKind::other, {{0}, "", "", 3, test::kCloudName}},
      {"dropped after the greeting", [](test::SocksProxy& p) { p.dropAfterGreeting(); },
       plain("socks5h"), test::kCloudName, "unexpected EOF", ErrorKind::connectionLost,
       {{0}, "", "", 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SocksProxy proxy(cloud_.port());
    if (c.arrange) c.arrange(proxy);
    const std::string url = c.url(proxy);
    auto got = dial(url, c.host);
    const std::string display = url.substr(0, url.find("://") + 3) + "127.0.0.1:" +
                                std::to_string(proxy.port());
    EXPECT_EQ(got.error, c.error.empty() ? "" : "proxyconnect tcp: " + display + ": " + c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(got.kind, c.kind);
    }
    ASSERT_TRUE(proxy.waitForRequests(1));
    const auto asked = proxy.requests().front();
    EXPECT_EQ(asked.methods, c.asked.methods);
    EXPECT_EQ(asked.username, c.asked.username);
    EXPECT_EQ(asked.password, c.asked.password);
    EXPECT_EQ(asked.addressType, c.asked.addressType);
    EXPECT_EQ(asked.host, c.asked.host);
    if (asked.addressType != 0) {
      EXPECT_EQ(asked.port, cloud_.port());
    }
  }
}

TEST_F(ProxyTunnelTest, Socks5ThatIsNotListeningIsRefused) {
  const std::string url = "socks5h://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto got = dial(url);
  EXPECT_EQ(got.error, "proxyconnect tcp: " + url + ": dial tcp 127.0.0.1: connection refused");
  EXPECT_EQ(got.kind, ErrorKind::refused);
}

TEST_F(ProxyTunnelTest, HttpsProxy) {
  const TestCa otherCa;
  struct Case {
    std::string name;
    test::TestCert cert;  // the proxy's
    std::function<void(test::ConnectProxy&)> arrange;
    bool credentials;
    std::string error;  // "" for a session set up; else after "proxyconnect tcp: <proxy>"
    ErrorKind kind;
    int number;
  };
  const auto good = ca_.issue({"localhost"}, {"127.0.0.1"});
  // The cloud takes no notice of a client that went away for a while, so
  // only the relay can end the proxy connection in time.
  cloud_.setRealtimeScript([](test::RealtimePeer& peer) {
    peer.sendText(R"({"type":"session.created"})");
    peer.stopReading(std::chrono::seconds(3));
    peer.receive();
  });
  const std::vector<Case> cases = {
      {"tunnel", good, {}, false, "", ErrorKind::other, 0},
      {"with credentials", good, [](auto& p) { p.requireCredentials("ann", "s3cret"); }, true, "",
       ErrorKind::other, 0},
      {"wrong credentials", good, [](auto& p) { p.requireCredentials("ann", "other"); }, true,
       " answered 407 Proxy Authentication Required", ErrorKind::proxyRefused, 407},
      {"refused", good, [](auto& p) { p.refuseWith(403, "no"); }, false, " answered 403 Forbidden",
       ErrorKind::proxyRefused, 403},
      {"dropped before answering", good, [](auto& p) { p.dropBeforeAnswering(); }, false,
       ": unexpected EOF", ErrorKind::connectionLost, 0},
      {"certificate from an authority nobody trusts", otherCa.issue({"localhost"}, {"127.0.0.1"}),
       {}, false, ": tls: failed to verify certificate: unable to get local issuer certificate",
       ErrorKind::tls, 0},
      {"certificate for another name", ca_.issue({"proxy.test"}), {}, false,
       ": tls: failed to verify certificate: IP address mismatch", ErrorKind::tls, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ConnectProxy proxy(cloud_.port(), c.cert);
    if (c.arrange) c.arrange(proxy);
    const std::string url = c.credentials ? proxy.urlWithCredentials("ann", "s3cret") : proxy.url();
    auto got = dial(url, test::kCloudName, [&] { return proxy.tunnelsEndedByClient() > 0; });
    EXPECT_EQ(got.error, c.error.empty() ? "" : "proxyconnect tcp: " + proxy.url() + c.error);
    EXPECT_EQ(got.error.find("s3cret"), std::string::npos);
    if (c.error.empty()) {
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].target, target(test::kCloudName));
      EXPECT_EQ(proxy.requests()[0].hasProxyAuthorization, c.credentials);
      // The relay ends the proxy connection with the one it carries, while
      // the loop still runs.
      EXPECT_EQ(proxy.tunnelsEndedByClient(), 1u);
    } else {
      EXPECT_EQ(got.kind, c.kind);
      EXPECT_EQ(got.number, c.number);
    }
  }
}

}  // namespace
}  // namespace zemlo::platform
