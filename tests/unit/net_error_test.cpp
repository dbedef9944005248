/*
 * Pins the exact wording of network errors and the facts that code reads from them without parsing
 * text: kind, close code, HTTP status and whether it was a timeout. Errors are built directly from
 * codes, then wrapped, and the facts must survive each wrap. The last two tests cover URL
 * splitting and the endpoints, headers and model name used upstream; there the service host has to
 * be set before a URL is asked for, and the environment is changed between calls.
 */
#include "platform/net/net_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/ssl.h>

#include "platform/net/url.h"
#include "upstream.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

TEST(SystemErrorText, PlainWordsAndTheKindOfEachFailure) {
  struct Case {
    error_code ec;
    std::string_view want;
    ErrorKind kind;
  };
  // Text and kind are separate decisions: a temporary lookup failure reads the same as a final
  // one, and a truncated TLS stream the same as a plain EOF. A timeout reported by the system
  // counts as "other" here.
  const Case cases[] = {
      {asio::error::host_not_found, "no such host", ErrorKind::nameLookup},
      {asio::error::host_not_found_try_again, "no such host", ErrorKind::nameLookup},
      {asio::error::connection_refused, "connection refused", ErrorKind::refused},
      {asio::error::connection_reset, "connection reset by peer", ErrorKind::connectionLost},
      {asio::error::broken_pipe, "broken pipe", ErrorKind::connectionLost},
      {asio::error::network_unreachable, "network is unreachable", ErrorKind::connectionLost},
      {asio::error::eof, "unexpected EOF", ErrorKind::connectionLost},
      {asio::ssl::error::stream_truncated, "unexpected EOF", ErrorKind::connectionLost},
      {asio::error::timed_out, "connection timed out", ErrorKind::other},
      {asio::error::host_unreachable, "no route to host", ErrorKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemErrorText(c.ec), c.want) << c.ec.message();
    EXPECT_EQ(netError("dial tcp", c.ec).kind(), c.kind) << c.ec.message();
  }
  // Built by hand from the OpenSSL reason code, so the TLS kind is tested without a handshake.
  const error_code badCertificate(SSL_R_CERTIFICATE_VERIFY_FAILED, asio::error::get_ssl_category());
  EXPECT_EQ(kindOf(badCertificate), ErrorKind::tls);
}

TEST(NetError, PrefixesAndKeepsTheCause) {
  Error e = netError("dial tcp: lookup dashscope.test", asio::error::host_not_found);
  EXPECT_EQ(e.text(), "dial tcp: lookup dashscope.test: no such host");
  // Each wrap puts its text and a colon in front, so the outermost step is read first and the
  // cause last.
  EXPECT_EQ(e.wrap("connect dashscope").text(),
            "connect dashscope: dial tcp: lookup dashscope.test: no such host");
}

TEST(NetError, TimeoutsCloseCodesAndStatusesSurviveWrapping) {
  Error timeout = timeoutError("read").wrap("read start message");
  EXPECT_EQ(timeout.text(), "read start message: read: i/o timeout");
  EXPECT_TRUE(isTimeout(timeout));
  // The same words in an ordinary Error don't count: a timeout is recognised by how the error was
  // made.
  EXPECT_FALSE(isTimeout(Error("i/o timeout in a text only")));

  Error close = closeError(1006, "unexpected EOF").wrap("read client message");
  EXPECT_EQ(close.text(), "read client message: websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(closeCodeOf(close), 1006);
  EXPECT_EQ(httpStatusOf(close), 0);
  EXPECT_EQ(close.kind(), ErrorKind::peerClosed);
  // The cause is the text from before the wrap.
  EXPECT_EQ(close.cause(), "websocket: close 1006 (abnormal closure): unexpected EOF");

  Error lost = abnormalClosure().wrap("read client message");
  // Text and code match the close above, so only the kind tells a close reported with 1006 from a
  // connection that was simply lost.
  EXPECT_EQ(lost.text(), close.text());
  EXPECT_EQ(closeCodeOf(lost), 1006);
  EXPECT_EQ(lost.kind(), ErrorKind::connectionLost);
  EXPECT_FALSE(isNormalClose(lost));

  Error refused = httpStatusError(401, "websocket: bad handshake").wrap("dial failed (401)");
  EXPECT_EQ(httpStatusOf(refused), 401);
  // An error without a close code answers 0, just as the close error above answers 0 for its HTTP
  // status.
  EXPECT_EQ(closeCodeOf(refused), 0);
}

TEST(ParseUrl, TheFormsZemloDials) {
  struct Case {
    std::string_view text;
    std::string host, port, target, hostHeader;
  };
  // Without a port both wss and https get 443. The host header names the port only when it isn't
  // the default, and puts back the brackets that host drops from an IPv6 address. A missing path
  // becomes "/", also in front of a bare query: "h?q=1" gives "/?q=1".
  const Case cases[] = {
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime?model=m", "dashscope.aliyuncs.com", "443",
       "/api-ws/v1/realtime?model=m", "dashscope.aliyuncs.com"},
      {"https://localhost:8443/p", "localhost", "8443", "/p", "localhost:8443"},
      {"https://127.0.0.1:8443", "127.0.0.1", "8443", "/", "127.0.0.1:8443"},
      {"https://[::1]:8443/x?y", "::1", "8443", "/x?y", "[::1]:8443"},
      {"HTTPS://[::1]/x", "::1", "443", "/x", "[::1]"},
      {"https://h?q=1", "h", "443", "/?q=1", "h"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->hostHeader(), c.hostHeader) << c.text;
  }
  // In order: no scheme, no host, a port above 65535, a port that isn't a number, an unclosed
  // bracket, an unsupported scheme, and a user name with password.
  for (std::string_view bad : {"dashscope.aliyuncs.com", "https://", "https://h:99999/",
                               "https://h:x/", "https://[::1/", "ftp://h/", "https://u:p@h/"}) {
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
  }
}

TEST(Upstream, EndpointsAndHeaders) {
  upstream::setServiceHost("127.0.0.1:8443");
  EXPECT_EQ(upstream::realtimeUrl(),
            "wss://127.0.0.1:8443/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  EXPECT_EQ(upstream::oneShotUrl(),
            "https://127.0.0.1:8443/api/v1/services/aigc/multimodal-generation/generation");
  EXPECT_EQ(upstream::chatUrl(), "https://127.0.0.1:8443/compatible-mode/v1/chat/completions");
  EXPECT_EQ(upstream::realtimeHeaders("sk-test-not-real"),
            (upstream::Headers{{"Authorization", "Bearer sk-test-not-real"},
                               {"OpenAI-Beta", "realtime=v1"}}));
  EXPECT_EQ(upstream::postHeaders("k"),
            (upstream::Headers{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}}));

  ::setenv("ASR_SYNC_MODEL", "other-model", 1);
  // The variable is read when the function is called, so a change takes effect at once.
  EXPECT_EQ(upstream::oneShotModel(), "other-model");
  ::setenv("ASR_SYNC_MODEL", "", 1);
  // An empty variable counts as unset and gives the default model.
  EXPECT_EQ(upstream::oneShotModel(), "qwen3-asr-flash");
  ::unsetenv("ASR_SYNC_MODEL");
}

}  // namespace
}  // namespace zemlo::platform
