#include "stream/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace zemlo::stream {
namespace {

using nlohmann::json;

struct ExtractCase {
  std::string name;
  json event;
  std::string want;
};

TEST(ExtractDashError, FirstUsableTextWins) {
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

Status dialRefused(int status) {
  return Error("websocket: bad handshake")
      .wrap("dial failed (" + std::to_string(status) + ")")
      .wrap("connect dashscope");
}

TEST(ClassifyBridgeErr, FirstMatchingRowWins) {
  const std::vector<std::pair<Status, std::string_view>> cases = {
      {Error("connect dashscope: dial tcp: lookup x: no such host"), kCodeNetworkDNS},
      {Error("DNS failure, connection refused"), kCodeNetworkDNS},
      {Error("connect dashscope: dial tcp 127.0.0.1:1: connection refused"), kCodeNetworkRefused},
      {Error("connect dashscope: dial tcp: i/o timeout"), kCodeUpstreamTimeout},
      {Error("timeout waiting for session.updated"), kCodeUpstreamTimeout},
      {Error("i/o timeout").wrap("read handshake event"), kCodeUpstreamTimeout},
      {dialRefused(401), kCodeAuthInvalid},
      {dialRefused(403), kCodeAuthForbidden},
      {dialRefused(429), kCodeRateLimit},
      {dialRefused(500), kCodeUpstreamServer},
      {dialRefused(502), kCodeUpstreamServer},
      {dialRefused(503), kCodeUpstreamServer},
      {dialRefused(400), kCodeUpstreamConnect},
      {Error("dashscope handshake error: Access denied"), kCodeAuthInvalid},
      {Error("dashscope handshake error: invalid_api_key"), kCodeAuthInvalid},
      {Error("dashscope handshake error: Unauthorized, 403"), kCodeAuthInvalid},
      {Error("dashscope handshake error: your Account is in good standing? no"), kCodeAuthQuota},
      {Error("dashscope handshake error: Arrearage"), kCodeAuthQuota},
      {Error("dashscope handshake error: Too Many Requests"), kCodeRateLimit},
      {Error("dashscope handshake error: quota, internal server error"), kCodeRateLimit},
      {Error("dashscope handshake error: Internal Server Error"), kCodeUpstreamServer},
      {Error("id 15003"), kCodeUpstreamServer},
      {Error("write: connection reset by peer").wrap("write partial"), kCodeNetworkBroken},
      {Error("write: broken pipe").wrap("send session.update"), kCodeNetworkBroken},
      {Error("connect dashscope: network is unreachable"), kCodeNetworkBroken},
      {Error("read dashscope event: unexpected EOF"), kCodeNetworkBroken},
      {Error("read handshake event: unexpected EOF"), kCodeNetworkBroken},
      {Error("read: TheEOF"), kCodeNetworkBroken},
      {Error("connect dashscope: tls: bad certificate"), kCodeUpstreamConnect},
      {Error("connect dashscope: handshake failed"), kCodeUpstreamConnect},
      {Error("websocket: close 1006").wrap("read handshake event"), kCodeUpstreamHandshake},
      {Error("unexpected end of input").wrap("parse handshake event"), kCodeUpstreamHandshake},
      {Error("dashscope handshake error: bad model"), kCodeUpstreamHandshake},
      {Error("websocket: close sent").wrap("send session.update"), kCodeBridgeInternal},
      {Error("websocket: close sent").wrap("notify started"), kCodeBridgeInternal},
      {Error("websocket: close 1006").wrap("read dashscope event"), kCodeBridgeInternal},
      {Error(""), kCodeBridgeInternal},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(classifyBridgeErr(err), want) << err->text();
  }
}

// Lower-casing by simple Unicode mapping lets letters outside ASCII reach
// the phrases, as they do in Go.
TEST(ClassifyBridgeErr, LowerCasesBeyondAscii) {
  const std::string kelvinSign = "\xe2\x84\xaa";
  const std::string capitalIWithDot = "\xc4\xb0";
  EXPECT_EQ(classifyBridgeErr(Error("BRO" + kelvinSign + "EN PIPE")), kCodeNetworkBroken);
  EXPECT_EQ(classifyBridgeErr(Error(capitalIWithDot + "NVALID API key")), kCodeAuthInvalid);
  EXPECT_EQ(classifyDashEventError("\xc4\xb0nvalid api"), kCodeAuthInvalid);
  // Full-width letters lower to full-width letters, not ASCII.
  EXPECT_EQ(classifyBridgeErr(Error("\xef\xbc\xa5\xef\xbc\xaf\xef\xbc\xa6")), kCodeBridgeInternal);
}

TEST(ClassifyBridgeErr, NoErrorHasNoCode) {
  EXPECT_EQ(classifyBridgeErr(std::nullopt), "");
}

TEST(StreamDashEventErrorAlreadyWritten, ExactPrefixOnly) {
  const std::vector<std::pair<Status, bool>> cases = {
      {std::nullopt, false},
      {Error("dashscope event error: quota exceeded"), true},
      {Error("dashscope event error: "), true},
      {Error(std::string(kDashEventErrorPrefix) + "x"), true},
      {Error("dashscope event error:"), false},
      {Error("Dashscope event error: quota"), false},
      {Error("dashscope event error: x").wrap("write error message"), false},
      {Error(" dashscope event error: x"), false},
      {Error(""), false},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(isDashEventErrorAlreadyWritten(err), want) << (err ? err->text() : "none");
  }
}

struct LowerCase {
  std::string name;
  std::string in;
  std::string want;
};

TEST(StreamToLowerSimple, MapsEachCharacterOnItsOwn) {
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
