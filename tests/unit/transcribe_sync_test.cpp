// The one-shot transcription in process, against the stand-in cloud over
// TLS: the body made while it is sent, the reply decoding, the time limit
// (shortened here), cancellation and a file that cannot be read.
#include "transcribe/endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "hotword/corpus.h"
#include "platform/text/base64.h"
#include "platform/json/wire_json.h"
#include "standin/fake_cloud.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "upstream.h"

namespace zemlo {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using platform::multipart::FileContent;
using test::runAwaitable;

constexpr const char* kKey = "sk-test-not-real";
const std::string kReplyOk = R"({"output":{"choices":[{"message":{"content":[{"text":"你好"}]}}]}})";

// A fixed seed gives the same bytes on every run.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The body as one JSON value, built the plain way, for comparison.
std::string expectedBody(const std::string& model, const std::string& corpus,
                         const std::string& audio) {
  using ojson = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are added, unlike plain json, which sorts them. The
  // request is compared byte for byte, so moving a key here breaks the match.
  ojson messages = ojson::array();
  // No corpus means no system message at all, not one with an empty text.
  if (!corpus.empty()) {
    messages.push_back({{"role", "system"}, {"content", ojson::array({{{"text", corpus}}})}});
  }
  messages.push_back(
      {{"role", "user"},
       {"content", ojson::array({{{"audio", "data:audio/wav;base64," + platform::base64Encode(audio)}}})}});
  ojson body = {{"model", model},
                {"input", {{"messages", messages}}},
                {"parameters", {{"asr_options", {{"language_hints", {"zh", "en"}}}}}}};
  return platform::toWire(body);
}

TEST(TranscribeRequestBody, FrameIsTheWireJsonAroundTheAudio) {
  auto bare = requestBodyFrame("qwen3-asr-flash", "");
  // The prefix stops right after "base64," and the suffix starts with the quote that closes the
  // data URL, so the encoded audio can go between them without the whole body being held in
  // memory.
  EXPECT_EQ(bare.prefix,
            R"({"model":"qwen3-asr-flash","input":{"messages":[{"role":"user","content":[{"audio":"data:audio/wav;base64,)");
  EXPECT_EQ(bare.suffix, R"("}]}]},"parameters":{"asr_options":{"language_hints":["zh","en"]}}})");

  // The corpus mixes characters that are escaped on the wire (angle brackets, ampersand, U+2028,
  // quote, backslash, newline) with Chinese text, which stays as UTF-8.
  const std::string corpus = "术语：a<b>&c\u2028\"\\\n";
  auto framed = requestBodyFrame("m<1>", corpus);
  EXPECT_EQ(framed.prefix,
            R"({"model":"m\u003c1\u003e","input":{"messages":[{"role":"system","content":[{"text":"术语：a\u003cb\u003e\u0026c\u2028\"\\\n"}]},{"role":"user","content":[{"audio":"data:audio/wav;base64,)");
  EXPECT_EQ(framed.suffix, bare.suffix);
  // With empty audio, the two halves joined must be the complete body.
  EXPECT_EQ(framed.prefix + framed.suffix, expectedBody("m<1>", corpus, ""));
}

TEST(TranscribeReply, TextAtItsPathAndNothingElse) {
  struct Case {
    std::string body;
    std::optional<std::string> text;  // none: "empty response"
    std::string error;                // "" when it decodes
  };
  // The text comes from the first content item of the first choice, yet later choices are still
  // type-checked: a second one with empty content passes, while one with "message":5 fails the
  // whole reply. A first item that is null or has no text gives "", but a missing item gives none.
  // Keys match in any letter case.
  const Case cases[] = {
      {kReplyOk, "你好", ""},
      {R"({"output":{"choices":[{"message":{"content":[{"text":""}]}}]},"usage":{"x":1}})", "", ""},
      {R"({"output":{"choices":[{"message":{"content":[{"audio":"x"},{"text":"second"}]}}]}})", "", ""},
      {R"({"output":{"choices":[{"message":{"content":[{"text":"a"}]}},{"message":{"content":[]}}]}})",
       "a", ""},
      {R"({"Output":{"Choices":[{"Message":{"Content":[{"Text":"any case"}]}}]}})", "any case", ""},
      {R"({"output":{"choices":[{"message":{"content":[null]}}]}})", "", ""},
      {R"({"output":{"choices":[]}})", std::nullopt, ""},
      {R"({"output":{"choices":[{"message":{"content":[]}}]}})", std::nullopt, ""},
      {R"({"output":{"choices":[{"message":{}}]}})", std::nullopt, ""},
      {R"({"output":{"choices":[null]}})", std::nullopt, ""},
      {R"({"output":null})", std::nullopt, ""},
      {"{}", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {"<html>busy</html>", std::nullopt, "invalid character '<' looking for a value"},
      {"", std::nullopt, "unexpected end of input"},
      {"[1]", std::nullopt, "expected an object, got an array"},
      {R"({"output":"x"})", std::nullopt,
       "json: cannot unmarshal string into field output (want object)"},
      {R"({"output":{"choices":{}}})", std::nullopt,
       "json: cannot unmarshal object into field output.choices (want array)"},
      {R"({"output":{"choices":[{"message":{"content":[{"text":"a"}]}},{"message":5}]}})",
       std::nullopt, "json: cannot unmarshal number into field output.choices.message (want object)"},
      {R"({"output":{"choices":[{"message":{"content":[{"text":true}]}}]}})", std::nullopt,
       "json: cannot unmarshal bool into field output.choices.message.content.text (want string)"},
  };
  for (const auto& c : cases) {
    auto got = decodeTranscribeReply(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.body << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().text();
    // Comparing the optional itself keeps an empty text apart from no text.
    EXPECT_EQ(*got, c.text) << c.body;
  }
}

class TranscribeSyncTest : public ::testing::Test {
 protected:
  TranscribeSyncTest() : cloud_(test::cloudCert(ca_)) {
    tls_.add_certificate_authority(asio::buffer(ca_.certPem()));
    // The host and the environment outlive a test, so both are reset here: a bad host set by one
    // test, or a model name left behind by a failed assertion, cannot reach the next.
    upstream::setServiceHost(cloud_.host());
    ::unsetenv("ASR_SYNC_MODEL");
  }

  // The result points at tls_, so it must not outlive the fixture.
  TranscribeOptions options(platform::Clock::duration timeout = kTranscribeTimeout) {
    return TranscribeOptions{timeout, platform::DialOptions{&tls_, platform::ProxySettings{}}};
  }

  // The default slot is connected to no signal, so such a call cannot be cancelled from outside.
  Result<std::string> transcribe(const FileContent& audio, TranscribeOptions o,
                                 asio::cancellation_slot cancel = {}) {
    return runAwaitable(transcribeWithQwen3(cancel, kKey, audio, std::move(o)));
  }

  std::string url() const {
    return "https://" + cloud_.host() + std::string(test::kGenerationPath);
  }

  // This must stay ahead of cloud_: members are built in declaration order, and the cloud's
  // certificate is made from it.
  test::TestCa ca_;
  test::FakeCloud cloud_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

TEST_F(TranscribeSyncTest, BodyOnTheWireIsTheCompactJsonForAnySizeInMemoryOrOnDisk) {
  cloud_.setReply(test::kGenerationPath, test::HttpReply(200, kReplyOk));
  test::TempDir dir;
  // Sizes 0 to 5 cover each remainder of three and so each kind of base64 padding. 49152 is 3 *
  // 16384 and encodes to exactly 65536 characters; its neighbours leave remainders 2 and 1.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 49151u, 49152u, 49153u, 1234567u}) {
    for (bool onDisk : {false, true}) {
      // Seeding with the size gives the in-memory and on-disk passes the same audio.
      const std::string audio = randomBytes(size, static_cast<unsigned>(size));
      FileContent content = FileContent::fromString(audio);
      if (onDisk) {
        ASSERT_FALSE(content.spill(dir.path()).has_value());
      }
      auto text = transcribe(content, options());
      ASSERT_TRUE(text.ok()) << size << ": " << text.error().text();
      EXPECT_EQ(*text, "你好");
      // Requests from earlier rounds are still in the list, so the latest is at the back.
      auto requests = cloud_.requests();
      ASSERT_FALSE(requests.empty());
      const auto& got = requests.back();
      EXPECT_EQ(got.method, "POST");
      EXPECT_EQ(got.target, test::kGenerationPath);
      EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(got.header("Content-Type"), "application/json");
      // The length goes out ahead of a body that is encoded while it is sent, so it has to be
      // known from the audio size beforehand.
      EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
      // Comparing inside EXPECT_TRUE makes a mismatch print the size and not the bodies; 1234567
      // bytes of audio alone come to 1646092 characters.
      EXPECT_TRUE(got.body == expectedBody("qwen3-asr-flash", hotwordCorpus(), audio))
          << "size " << size << (onDisk ? " on disk" : " in memory");
      EXPECT_TRUE(nlohmann::json::accept(got.body));
    }
  }
}

TEST_F(TranscribeSyncTest, ModelIsReadAtEachCall) {
  cloud_.setReply(test::kGenerationPath, test::HttpReply(200, kReplyOk));
  FileContent audio = FileContent::fromString("abc");
  ::setenv("ASR_SYNC_MODEL", "model-one", 1);
  ASSERT_TRUE(transcribe(audio, options()).ok());
  ::setenv("ASR_SYNC_MODEL", "", 1);
  // An empty variable counts as unset, so this call falls back to the default model.
  ASSERT_TRUE(transcribe(audio, options()).ok());
  ::unsetenv("ASR_SYNC_MODEL");
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], "model-one");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["model"], "qwen3-asr-flash");
}

TEST_F(TranscribeSyncTest, ReplyLaterThanTheLimitIsAnHttpRequestTimeout) {
  test::HttpReply slow(200, kReplyOk);
  // The delay lies past both the 300 ms limit and the 2 s bound below, so a limit that is ignored
  // shows up as a late answer.
  slow.delay = 3s;
  cloud_.setReply(test::kGenerationPath, slow);

  TranscribeSyncConfig config;
  config.apiKey = kKey;
  config.call = options(300ms);
  auto handler = transcribeSyncHandlerWith(config);
  test::FakeWriter w;
  auto r = test::makeRequest("POST", "/v1/transcribe-sync");
  r.head.set("Content-Type", "multipart/form-data; boundary=b");
  test::StringBody body(
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n");
  // The request holds a plain pointer, so body must live until the handler has finished.
  r.body = &body;
  const auto start = std::chrono::steady_clock::now();
  runAwaitable(handler(w, r));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  auto reply = nlohmann::json::parse(w.body);
  const std::string error = reply["error"];
  // The handler puts "transcribe: " before the client's own error, which starts with "http
  // request: " as the cancellation test shows. What stands between the URL and the final "i/o
  // timeout" is left open.
  EXPECT_TRUE(error.starts_with("transcribe: http request: Post \"" + url() + "\": ")) << error;
  EXPECT_TRUE(error.ends_with("i/o timeout")) << error;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(w.body.ends_with("\"}\n")) << w.body;
}

TEST_F(TranscribeSyncTest, CancellationAbandonsTheCall) {
  test::HttpReply never;
  never.neverReply = true;
  cloud_.setReply(test::kGenerationPath, never);
  FileContent audio = FileContent::fromString("abc");
  asio::cancellation_signal cancel;
  const auto start = std::chrono::steady_clock::now();
  // The lambda object lives until the whole statement ends, so its captures stay valid while
  // runAwaitable runs the coroutine. The signal sits outside because both the timer's handler and
  // the call use it.
  auto text = runAwaitable([&]() -> awaitable<Result<std::string>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    co_return co_await transcribeWithQwen3(cancel.slot(), kKey, audio, options());
  }());
  ASSERT_FALSE(text.ok());
  // "context canceled" tells this apart from the limit running out, which ends in "i/o timeout".
  EXPECT_EQ(text.error().text(), "http request: Post \"" + url() + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TranscribeSyncTest, AFileThatCannotBeReadIsAReadFailure) {
  cloud_.setReply(test::kGenerationPath, test::HttpReply(200, kReplyOk));
  test::TempDir dir;
  auto file = platform::multipart::TempFile::create(dir.path());
  ASSERT_TRUE(file.ok());
  const std::string audio(200000, 'a');
  ASSERT_EQ(::write(file->fd(), audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
  auto content = FileContent::fromFile(std::move(*file));
  ASSERT_TRUE(content.ok());
  // The file shrinks only after content has taken it over at 200000 bytes, so reading hits the end
  // halfway through.
  ASSERT_EQ(::ftruncate(content->fd(), 100000), 0);

  auto text = transcribe(*content, options());
  ASSERT_FALSE(text.ok());
  ASSERT_TRUE(content->readFailure().has_value());
  EXPECT_TRUE(content->readFailure()->text().ends_with(": unexpected EOF"))
      << content->readFailure()->text();
  // The failure is kept on the content and repeated as the cause in the request error, so a caller
  // can tell an unreadable file from a network fault.
  EXPECT_EQ(text.error().text(),
            "http request: Post \"" + url() + "\": " + content->readFailure()->text());
}

TEST_F(TranscribeSyncTest, UnusableServiceHostIsACreateRequestError) {
  // This replaces the working host set in the constructor; the URL then fails to parse, and the
  // error names it in full ahead of the cause.
  upstream::setServiceHost("bad host:x");
  FileContent audio = FileContent::fromString("abc");
  auto text = transcribe(audio, options());
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().text().starts_with(
      "create request: parse \"https://bad host:x/api/v1/services/aigc/multimodal-generation/generation\": "))
      << text.error().text();
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace zemlo
