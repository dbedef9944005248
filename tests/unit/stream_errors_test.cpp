/*
 * Checks how failures of a speech session become the error codes of the contract. Events from the
 * cloud go through extractDashError, which picks the text to show, and classifyDashEventError,
 * which picks a code from such a text. Failures of the connection itself are Error values, and
 * classifyBridgeErr sorts them by kind, then by the cloud's words, then by the step that failed.
 * Phrases are matched without regard to letter case, so the lower-casing of
 * platform::toLowerSimple is tested here too. The small builders wrap errors in layers of context,
 * since a code has to survive the wrapping.
 */
#include "stream/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "platform/net/net_error.h"
#include "platform/text/text.h"

namespace zemlo::stream {
namespace {

using namespace contract;

using nlohmann::json;

struct ExtractCase {
  std::string name;
  json event;
  std::string want;
};

TEST(ExtractDashError, FirstUsableTextWins) {
  // The order is: message inside an error object, its code, the top message, then "unknown error".
  // Empty or non-string members are passed over. Blanks are treated in two ways: an error object's
  // message of two blanks is returned as it is, while an error that is itself a string of blanks,
  // the ideographic space included, is skipped. Numbers are written as 1.0 or 500.0 because
  // parseJSONMap holds numbers as doubles.
  const std::vector<ExtractCase> cases = {
      {"object message before code",
       json{{"type", "error"},
            {"error", {{"message", "bad audio"}, {"code", "E1"}}},
            {"message", "top"}},
       "bad audio"},
      {"object code when message empty",
       json{{"error", {{"message", ""}, {"code", "InvalidParameter"}}}, {"message", "top"}},
       "InvalidParameter"},
      {"object message of blanks returned unchanged", json{{"error", {{"message", "  "}}}}, "  "},
      {"object without usable members falls to top message",
       json{{"error", {{"message", 1.0}, {"code", 401.0}}}, {"message", "top"}}, "top"},
      {"empty object and no top message", json{{"error", json::object()}}, "unknown error"},
      {"object with neither and no top message",
       json{{"type", "error"}, {"error", {{"message", ""}, {"code", ""}}}}, "unknown error"},
      {"string error untrimmed", json{{"error", " quota exceeded "}, {"message", "top"}},
       " quota exceeded "},
      {"string of blanks and no top message", json{{"error", " \t\xe3\x80\x80"}}, "unknown error"},
      {"string of blanks falls to top message", json{{"error", "  "}, {"message", "top"}}, "top"},
      {"number error falls to top message", json{{"error", 500.0}, {"message", "server busy"}},
       "server busy"},
      {"array error falls to top message", json{{"error", json::array({"x"})}, {"message", "m"}},
       "m"},
      {"null error falls to top message", json{{"error", nullptr}, {"message", "m"}}, "m"},
      {"top message only", json{{"type", "error"}, {"message", "m"}}, "m"},
      {"empty top message", json{{"type", "error"}, {"message", ""}}, "unknown error"},
      {"nothing at all", json::object(), "unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractDashError(c.event), c.want) << c.name;
  }
}

struct ClassifyCase {
  std::string text;
  std::string_view want;
};

TEST(ClassifyDashEventError, FirstMatchingRowWins) {
  // Several texts match two rows, to fix the order: empty audio comes before authentication ("no
  // audio stream, 401"), authentication before quota or rate limit ("unauthorized: quota"), and
  // overdue accounts before rate limit. Digits match anywhere in the text, so 14290 counts as 429.
  // "Access denied" and "too many requests" without a number fall to the general code here,
  // although classifyBridgeErr gives both a more specific one.
  const std::vector<ClassifyCase> cases = {
      {"Error committing input audio buffer", kCodeASREmptyAudio},
      {"ERROR COMMITTING INPUT AUDIO BUFFER", kCodeASREmptyAudio},
      {"no invalid audio stream", kCodeASREmptyAudio},
      {"No audio stream received", kCodeASREmptyAudio},
      {"no audio stream, 401", kCodeASREmptyAudio},
      {"HTTP 401", kCodeAuthInvalid},
      {"Unauthorized caller", kCodeAuthInvalid},
      {"Invalid API-key provided", kCodeAuthInvalid},
      {"unauthorized: quota", kCodeAuthInvalid},
      {"Arrearage", kCodeAuthQuota},
      {"account overdue, rate limit", kCodeAuthQuota},
      {"429 Too Many Requests", kCodeRateLimit},
      {"Rate Limit reached", kCodeRateLimit},
      {"Quota exceeded", kCodeRateLimit},
      {"code 14290", kCodeRateLimit},
      {"Access denied", kCodeASRUpstreamError},
      {"too many requests", kCodeASRUpstreamError},
      {"unknown error", kCodeASRUpstreamError},
      {"", kCodeASRUpstreamError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDashEventError(c.text), c.want) << c.text;
  }
}

// The status travels in the error as well as in its text, so the two wraps add context without
// hiding it from the classifier.
Error dialRefused(int status) {
  return platform::httpStatusError(status, "websocket: bad handshake")
      .wrap("dial failed (" + std::to_string(status) + ")")
      .wrap("connect dashscope");
}

// The port in the text contains the digits 500. With statuses 403 and 407 the expected codes are
// not the server one, which shows that the status decides and the text does not.
Error proxyRefused(int status) {
  return Error(ErrorKind::proxyRefused,
               "proxyconnect tcp: http://127.0.0.1:5003 answered " + std::to_string(status) + " x",
               status)
      .wrap("connect dashscope");
}

// The system's error code sets the outcome; step is only context, and one case puts "dns" into it
// to prove that.
Error dialFailed(std::string_view step, boost::system::error_code ec) {
  return platform::netError(step, ec).wrap("connect dashscope");
}

// The cloud's own message during set-up.
Error setupEvent(std::string message) {
  // The cloudReported kind is what lets the words of the message choose the code. The same words
  // in an error of a local kind are ignored.
  return Error(ErrorKind::cloudReported, std::move(message)).wrap("dashscope handshake error");
}

struct BridgeCase {
  Error err;
  Step step;
  std::string_view want;
};

TEST(ClassifyBridgeErr, KindFirstThenTheCloudsWordsThenTheStep) {
  namespace asio = boost::asio;
  const Error closedLocally(ErrorKind::closedLocally, "use of closed network connection");
  // The same ending can give different codes by step: a close frame with code 1006 and no reason
  // matches no phrase, so it becomes a handshake failure in cloudSetup and an internal one in
  // relay. An abnormalClosure, where no frame arrived, is a broken network in both. Among the
  // cloud's words, the earlier row wins: "Unauthorized, 403" is an invalid key and not a forbidden
  // one, and "quota, internal server error" is a rate limit. "id 15003" is a server error because
  // it contains 500, and "TheEOF" is a broken network because it contains eof.
  const std::vector<BridgeCase> cases = {
      {dialFailed("dial tcp: lookup x", asio::error::host_not_found), Step::connect, kCodeNetworkDNS},
      {setupEvent("DNS failure, connection refused"), Step::cloudSetup, kCodeNetworkDNS},
      {dialFailed("dial tcp 127.0.0.1:1", asio::error::connection_refused), Step::connect,
       kCodeNetworkRefused},
      // A host name is not a cloud's word: "dns" in it decides nothing.
      {dialFailed("dial tcp dns.test:443", asio::error::connection_refused), Step::connect,
       kCodeNetworkRefused},
      {platform::timeoutError("dial tcp").wrap("connect dashscope"), Step::connect,
       kCodeUpstreamTimeout},
      {Error(ErrorKind::timeout, "timeout waiting for session.updated"), Step::cloudSetup,
       kCodeUpstreamTimeout},
      {platform::timeoutError("read").wrap("read handshake event"), Step::cloudSetup,
       kCodeUpstreamTimeout},
      {Error(ErrorKind::timeout, "timeout waiting for session.finished"), Step::relay,
       kCodeUpstreamTimeout},
      {dialRefused(401), Step::connect, kCodeAuthInvalid},
      {dialRefused(403), Step::connect, kCodeAuthForbidden},
      {dialRefused(429), Step::connect, kCodeRateLimit},
      {dialRefused(500), Step::connect, kCodeUpstreamServer},
      {dialRefused(502), Step::connect, kCodeUpstreamServer},
      {dialRefused(503), Step::connect, kCodeUpstreamServer},
      {dialRefused(400), Step::connect, kCodeUpstreamConnect},
      {proxyRefused(403), Step::connect, kCodeAuthForbidden},
      {proxyRefused(407), Step::connect, kCodeUpstreamConnect},
      {setupEvent("Access denied"), Step::cloudSetup, kCodeAuthInvalid},
      {setupEvent("invalid_api_key"), Step::cloudSetup, kCodeAuthInvalid},
      {setupEvent("Unauthorized, 403"), Step::cloudSetup, kCodeAuthInvalid},
      {setupEvent("your Account is in good standing? no"), Step::cloudSetup, kCodeAuthQuota},
      {setupEvent("Arrearage"), Step::cloudSetup, kCodeAuthQuota},
      {setupEvent("Too Many Requests"), Step::cloudSetup, kCodeRateLimit},
      {setupEvent("quota, internal server error"), Step::cloudSetup, kCodeRateLimit},
      {setupEvent("Internal Server Error"), Step::cloudSetup, kCodeUpstreamServer},
      {setupEvent("id 15003"), Step::cloudSetup, kCodeUpstreamServer},
      {platform::netError("write", asio::error::connection_reset).wrap("write partial"), Step::relay,
       kCodeNetworkBroken},
      {platform::netError("write", asio::error::broken_pipe).wrap("send session.update"),
       Step::relay, kCodeNetworkBroken},
      {dialFailed("dial tcp 127.0.0.1:1", asio::error::network_unreachable), Step::connect,
       kCodeNetworkBroken},
      {platform::abnormalClosure().wrap("read dashscope event"), Step::relay, kCodeNetworkBroken},
      {platform::abnormalClosure().wrap("read handshake event"), Step::cloudSetup,
       kCodeNetworkBroken},
      // A close frame's code and reason are the cloud's words.
      {platform::closeError(4000, "TheEOF").wrap("read dashscope event"), Step::relay,
       kCodeNetworkBroken},
      {platform::closeError(1011, "").wrap("read dashscope event"), Step::relay,
       kCodeUpstreamServer},
      {platform::closeError(1006, "").wrap("read handshake event"), Step::cloudSetup,
       kCodeUpstreamHandshake},
      {platform::closeError(1006, "").wrap("read dashscope event"), Step::relay,
       kCodeBridgeInternal},
      {Error(ErrorKind::tls, "tls: bad certificate").wrap("connect dashscope"), Step::connect,
       kCodeUpstreamConnect},
      {Error("websocket: unsupported scheme \"http\"").wrap("connect dashscope"), Step::connect,
       kCodeUpstreamConnect},
      {Error("unexpected end of input").wrap("parse handshake event"), Step::cloudSetup,
       kCodeUpstreamHandshake},
      {setupEvent("bad model"), Step::cloudSetup, kCodeUpstreamHandshake},
      {closedLocally.wrap("send session.update"), Step::relay, kCodeBridgeInternal},
      {closedLocally.wrap("notify started"), Step::relay, kCodeBridgeInternal},
      // Local texts decide nothing, whatever words they happen to hold.
      {Error("write: 500 bytes, eof, 401").wrap("write partial"), Step::relay, kCodeBridgeInternal},
      {Error(""), Step::relay, kCodeBridgeInternal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyBridgeErr(c.err, c.step), c.want) << c.err.text();
  }
}

// Lower-casing by simple Unicode mapping lets letters outside ASCII reach
// the phrases, as they do in Go.
TEST(ClassifyBridgeErr, LowerCasesBeyondAscii) {
  // U+212A lowers to a plain k and U+0130 to a plain i, so the texts below turn into "broken pipe"
  // and "invalid api key". Lower-casing ASCII alone would leave both unmatched and send them to
  // the step's fallback code.
  const std::string kelvinSign = "\xe2\x84\xaa";
  const std::string capitalIWithDot = "\xc4\xb0";
  EXPECT_EQ(classifyBridgeErr(setupEvent("BRO" + kelvinSign + "EN PIPE"), Step::cloudSetup),
            kCodeNetworkBroken);
  EXPECT_EQ(classifyBridgeErr(setupEvent(capitalIWithDot + "NVALID API key"), Step::cloudSetup),
            kCodeAuthInvalid);
  EXPECT_EQ(classifyDashEventError("\xc4\xb0nvalid api"), kCodeAuthInvalid);
  // Full-width letters lower to full-width letters, not ASCII.
  EXPECT_EQ(classifyBridgeErr(setupEvent("\xef\xbc\xa5\xef\xbc\xaf\xef\xbc\xa6"), Step::relay),
            kCodeBridgeInternal);
}

struct LowerCase {
  std::string name;
  std::string in;
  std::string want;
};

TEST(StreamToLowerSimple, MapsEachCharacterOnItsOwn) {
  // Mapping can change the length in bytes: the Kelvin sign shrinks from three bytes to one, so
  // output can't be written over input position by position. Two characters near the Latin-1
  // capitals, the multiplication sign and sharp s, must stay as they are, which a blanket offset
  // of 32 over the range would get wrong for the first. Each undecodable byte yields its own
  // U+FFFD: FF E4 B8 gives three, and so does the three-byte encoding of a surrogate.
  const std::vector<LowerCase> cases = {
      {"ascii", "Hello, WORLD 401!", "hello, world 401!"},
      {"latin-1", "\xc3\x80\xc3\x89\xc3\x96\xc3\x97\xc3\x9e\xc3\x9f",
       "\xc3\xa0\xc3\xa9\xc3\xb6\xc3\x97\xc3\xbe\xc3\x9f"},  // ÀÉÖ×Þß -> àéö×þß
      {"y with diaeresis", "\xc5\xb8", "\xc3\xbf"},
      {"i with dot above to plain i", "\xc4\xb0", "i"},
      {"dotless i and long s stay", "\xc4\xb1\xc5\xbf", "\xc4\xb1\xc5\xbf"},
      {"latin extended-a pairs", "\xc4\x80\xc4\xb2\xc5\x81\xc5\xbd\xc5\x8a",
       "\xc4\x81\xc4\xb3\xc5\x82\xc5\xbe\xc5\x8b"},  // ĀĲŁŽŊ -> āĳłžŋ
      {"greek", "\xce\x91\xce\xa3\xce\xa9\xce\x86\xce\x8f",
       "\xce\xb1\xcf\x83\xcf\x89\xce\xac\xcf\x8e"},  // ΑΣΩΆΏ -> ασωάώ
      {"cyrillic", "\xd0\x81\xd0\x90\xd0\xaf\xd1\xa0\xd3\x80",
       "\xd1\x91\xd0\xb0\xd1\x8f\xd1\xa1\xd3\x8f"},  // ЁАЯѠӀ -> ёаяѡӏ
      {"full-width latin", "\xef\xbc\xa1\xef\xbc\xba\xef\xbd\x81",
       "\xef\xbd\x81\xef\xbd\x9a\xef\xbd\x81"},  // ＡＺａ -> ａｚａ
      {"kelvin sign", "\xe2\x84\xaa", "k"},
      {"chinese and emoji unchanged", "中文\xf0\x9f\x8e\xa4", "中文\xf0\x9f\x8e\xa4"},
      {"invalid bytes each become U+FFFD", "A\xff\xe4\xb8Z",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"surrogate encoding replaced", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::toLowerSimple(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zemlo::stream
