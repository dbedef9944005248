// Requests that are malformed, ambiguous or cut short, sent as raw bytes to
// the real binary: each gets a clear HTTP error or a closed connection, and
// zemlo keeps serving afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/http_client.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using namespace std::chrono_literals;

struct Malformed {
  const char* name;
  std::string bytes;
  std::string reply{};  // the start of the reply; "" when the connection just closes
  std::string body{};   // a piece of the reply body, "" for any
  bool halfClose = false;  // end the sending side after the bytes
  bool closes = true;      // else the connection stays open for more requests
  std::string logged{};    // a piece of zemlo's log that says why, "" for none
};

void PrintTo(const Malformed& c, std::ostream* os) {
  *os << c.name;
}

const std::string kUpgradeHead =
    "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\n";

class MalformedHttpE2E : public ::testing::TestWithParam<Malformed> {
 protected:
  static void SetUpTestSuite() {
    zemlo_ = std::make_unique<ZemloProcess>(zemloOptions());
    zemlo_->start();
  }
  static void TearDownTestSuite() { zemlo_.reset(); }

  // The process is still up and answers a plain request.
  static void expectStillServing() {
    ASSERT_TRUE(zemlo_->process().running()) << zemlo_->describe();
    EXPECT_EQ(httpRequest(zemlo_->port(), "GET", "/health").status, 200);
  }

  static std::unique_ptr<ZemloProcess> zemlo_;
};

std::unique_ptr<ZemloProcess> MalformedHttpE2E::zemlo_;

TEST_P(MalformedHttpE2E, GetsAClearAnswerAndTheServerGoesOn) {
  const auto& c = GetParam();
  HttpConnection conn(zemlo_->port());
  conn.writeRaw(c.bytes);
  if (c.halfClose) conn.stream().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto reply = conn.readUntilClose(5s);
  EXPECT_EQ(reply.closed, c.closes) << reply.data;
  EXPECT_EQ(reply.data.rfind(c.reply, 0), 0u) << reply.data;
  if (c.reply.empty()) {
    EXPECT_EQ(reply.data, "");
  }
  EXPECT_NE(reply.data.find(c.body), std::string::npos) << reply.data;
  if (!c.logged.empty()) {
    EXPECT_TRUE(zemlo_->waitForLog(c.logged)) << zemlo_->logText();
  }
  expectStillServing();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedHttpE2E,
    ::testing::Values(
        Malformed{"OversizedHeaders",
                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') +
                      "\r\n\r\n",
                  "HTTP/1.1 431 "},
        Malformed{"NotHttpAtAll", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
                  "HTTP/1.1 400 "},
        Malformed{"UnknownMethod", "BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  "HTTP/1.1 404 ", "404 page not found"},
        // Both framings at once is how requests get smuggled past proxies.
        Malformed{"ContentLengthAndChunked",
                  "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                  "HTTP/1.1 400 "},
        Malformed{"TwoContentLengths",
                  "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n"
                  "\r\nabcde",
                  "HTTP/1.1 400 "},
        Malformed{"BodyShorterThanItsLength",
                  "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nshort",
                  "HTTP/1.1 200 ", "", true},
        Malformed{"HeadCutShort", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half", "", "", true},
        Malformed{"UpgradeWithABadKey",
                  kUpgradeHead + "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
                  "HTTP/1.1 400 ", "\r\n\r\nBad Request\n", false, false,
                  "[stream] upgrade error: websocket: not a websocket handshake: "
                  "'Sec-WebSocket-Key' header must be Base64 encoded"},
        Malformed{"UpgradeWithAnOldVersion",
                  kUpgradeHead +
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
                  "HTTP/1.1 400 ", "\r\n\r\nBad Request\n", false, false,
                  "[stream] upgrade error: websocket: unsupported version: 13 not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests sent back to back without waiting are answered in order on the
// same connection.
TEST_F(MalformedHttpE2E, PipelinedRequestsAreAnsweredInOrder) {
  auto reply = rawExchange(zemlo_->port(),
                           "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  auto first = reply.data.find("HTTP/1.1 200 ");
  auto second = reply.data.find("HTTP/1.1 404 ");
  auto third = reply.data.find("HTTP/1.1 200 ", first + 1);
  EXPECT_EQ(first, 0u) << reply.data;
  EXPECT_LT(first, second) << reply.data;
  EXPECT_NE(third, std::string::npos) << reply.data;
  EXPECT_LT(second, third) << reply.data;
  expectStillServing();
}

}  // namespace
}  // namespace zemlo::test
