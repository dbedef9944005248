// "/v1/transcribe-sync" of the real binary against the stand-in cloud over
// TLS: the exact upstream body, the headers, the replies zemlo makes of the
// upstream's answers, the form failures, a client that leaves, the call
// through a proxy, and an upload large enough to go to a temporary file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/text/base64.h"
#include "standin/fake_cloud.h"
#include "support/connect_proxy.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "support/tcp_states.h"
#include "support/temp_dir.h"
#include "standin/test_ca.h"
#include "standin/wait.h"
#include "support/zemlo_process.h"

namespace zemlo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPath = "/v1/transcribe-sync";
// Must not occur in any part's data, or the form would be split there. formBody adds the two
// leading dashes that a delimiter line needs.
constexpr const char* kBoundary = "----zemloTestBoundary7MA4YWxk";
const std::string kFormType = std::string("multipart/form-data; boundary=") + kBoundary;

std::string replyWithText(const std::string& text) {
  // In nlohmann::json a braced list made of pairs that start with a string becomes an object, and
  // other lists become arrays. The additional brace levels are what make choices and content
  // arrays with one element each.
  return json{{"output", {{"choices", {{{"message", {{"content", {{{"text", text}}}}}}}}}}}}.dump();
}

// The defaults describe a valid WAV upload, so a test names only what it wants to be different.
// Designated initialisers must follow the order of declaration, so moving a field can break the
// callers.
struct Part {
  std::string field = "file";
  // With no value the part loses its Content-Type line as well as its file name and becomes an
  // ordinary form field.
  std::optional<std::string> fileName = "audio.wav";
  std::string contentType = "audio/wav";
  std::string data;
};

// The data is copied in unescaped and by length, so zero bytes and line breaks survive. The two
// dashes after the last boundary are what mark the form as complete.
std::string formBody(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.field +
            "\"";
    if (p.fileName) body += "; filename=\"" + *p.fileName + "\"";
    body += "\r\n";
    if (p.fileName) body += "Content-Type: " + p.contentType + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The upstream body for a user message alone, byte for byte.
std::string bareBody(const std::string& model, const std::string& audio) {
  // Written out as text because building it with nlohmann::json would sort the keys and put input
  // before model, while the comparison is byte for byte.
  return R"({"model":")" + model +
         R"(","input":{"messages":[{"role":"user","content":[{"audio":"data:audio/wav;base64,)" +
         platform::base64Encode(audio) +
         R"("}]}]},"parameters":{"asr_options":{"language_hints":["zh","en"]}}})";
}

std::string randomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class TranscribeSyncE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // The pointer is still null if a test ends before it has started the process.
    if (zemlo_) {
      EXPECT_EQ(zemlo_->output().find(kFakeApiKey), std::string::npos) << zemlo_->describe();
      EXPECT_EQ(zemlo_->logText().find(kFakeApiKey), std::string::npos);
    }
  }

  // Options are complete before the process object is built from them. The prepare callback runs
  // between construction and start: the home directory is known by then, and files written there
  // exist before the process can look for them.
  ZemloProcess& startZemlo(const std::function<void(ZemloOptions&)>& adjust = nullptr,
                           const std::function<void(const ZemloProcess&)>& prepare = nullptr) {
    auto options = zemloOptions();
    pointAtCloud(options, cloud_.host(), ca_.writeCaFile(caDir_.path()));
    // Applied after the cloud's address is set, so a test can override that too, as the proxy test
    // does with DASHSCOPE_HOST.
    if (adjust) adjust(options);
    zemlo_ = std::make_unique<ZemloProcess>(options);
    if (prepare) prepare(*zemlo_);
    zemlo_->start();
    return *zemlo_;
  }

  HttpResponse post(const std::string& body, const std::string& contentType = kFormType) {
    return httpRequest(zemlo_->port(), "POST", kPath, {{"Content-Type", contentType}}, body);
  }

  HttpResponse upload(const std::string& data) { return post(formBody({Part{.data = data}})); }

  void replyWith(int status, const std::string& body) {
    // The reply stays in force until it is replaced; the large-upload test gets the same one
    // twice.
    cloud_.setReply(kGenerationPath, HttpReply(status, body));
  }

  RequestRecord onlyRequest() {
    auto requests = cloud_.requests();
    // An ASSERT cannot be used in a function that returns a value, so a wrong count is recorded as
    // a failure and an empty record is returned, which the caller can still compare.
    if (requests.size() != 1) {
      ADD_FAILURE() << requests.size() << " upstream requests";
      return {};
    }
    return requests[0];
  }

  // The order of these members matters. The cloud's certificate is made from ca_, so ca_ has to
  // come first, and members are destroyed in reverse, so the process goes before the cloud and the
  // directory with its CA file.
  TestCa ca_;
  FakeCloud cloud_{cloudCert(ca_)};
  TempDir caDir_;
  std::unique_ptr<ZemloProcess> zemlo_;
};

void expectText(const HttpResponse& r, const std::string& text) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::smatch m;
  // The duration varies, so it is matched only as digits. The pattern must cover the whole body,
  // which also fixes the order of the keys, the missing blanks and the final newline.
  const std::regex shape(R"(\{"duration_ms":(\d+),"text":(.*)\}\n)");
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  // The captured value is parsed as JSON, so escapes are undone before the comparison.
  EXPECT_EQ(json::parse(m[2].str()), text) << r.body;
}

void expectError(const HttpResponse& r, int status, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Parsing ignores trailing white space, so the final newline needs its own check. Comparing
  // whole objects below also rules out further members beside error.
  ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"error", error}})) << r.body;
}

TEST_F(TranscribeSyncE2E, ExactUpstreamBodyAndHeadersWithoutCorpus) {
  replyWith(200, replyWithText("你好世界"));
  startZemlo();
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once. Eleven bytes become 16 base64 characters, the last of them padding.
  const std::string audio("\x00\x01\x02RIFF<&>\xff", 11);
  auto r = upload(audio);
  expectText(r, "你好世界");

  auto got = onlyRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, kGenerationPath);
  EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kFakeApiKey);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.body,
            R"({"model":"qwen3-asr-flash","input":{"messages":[{"role":"user","content":[{"audio":"data:audio/wav;base64,AAECUklGRjwmPv8="}]}]},"parameters":{"asr_options":{"language_hints":["zh","en"]}}})");
  EXPECT_EQ(json::parse(got.body).dump(), json::parse(got.body).dump());  // parses
  EXPECT_TRUE(zemlo_->waitForLog("POST /v1/transcribe-sync 200 ")) << zemlo_->describe();
}

TEST_F(TranscribeSyncE2E, CorpusTextGoesFirstAsASystemMessage) {
  replyWith(200, replyWithText("ok"));
  startZemlo(nullptr, [](const ZemloProcess& z) {
    writeFile(z.home() + "/.config/tovrik/hotwords.txt", "# terms\nDocker\ta\tb\tc\t道克\nR&D<x>\n");
  });
  expectText(upload("abc"), "ok");
  // This is the text as it stands inside the JSON body, so line breaks are written as a backslash
  // and an n, not as real newlines.
  const std::string corpus =
      "本次对话涉及 AI 开发技术，以下专有名词可能出现\\n"
      "（括号内为中文音近说法，听到时请输出英文原文）：\\n"
      "Docker（道克）, R\\u0026D\\u003cx\\u003e";
  EXPECT_EQ(onlyRequest().body,
            R"({"model":"qwen3-asr-flash","input":{"messages":[{"role":"system","content":[{"text":")" +
                corpus +
                R"("}]},{"role":"user","content":[{"audio":"data:audio/wav;base64,YWJj"}]}]},"parameters":{"asr_options":{"language_hints":["zh","en"]}}})");
}

TEST_F(TranscribeSyncE2E, AsrSyncModelNamesTheModel) {
  replyWith(200, replyWithText("ok"));
  startZemlo([](ZemloOptions& o) { o.env["ASR_SYNC_MODEL"] = "qwen3-asr-custom"; });
  expectText(upload("abc"), "ok");
  EXPECT_EQ(onlyRequest().body, bareBody("qwen3-asr-custom", "abc"));
}

TEST_F(TranscribeSyncE2E, Mp3IsStillSentAsWav) {
  replyWith(200, replyWithText("ok"));
  startZemlo();
  // The zero bytes in the header make the explicit length of 14 necessary.
  const std::string mp3("ID3\x04\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64", 14);
  expectText(post(formBody({Part{.fileName = "voice.mp3", .contentType = "audio/mpeg", .data = mp3}})),
             "ok");
  // The file name and type of the part have no influence: the data URI still says audio/wav and
  // the bytes are not converted.
  EXPECT_EQ(onlyRequest().body, bareBody("qwen3-asr-flash", mp3));
}

TEST_F(TranscribeSyncE2E, EmptyFileIsTheDataUriPrefixAlone) {
  replyWith(200, replyWithText(""));
  startZemlo();
  expectText(upload(""), "");
  // The quote and brace after the comma show that the value ends right after the prefix. An empty
  // file is sent upstream all the same and not rejected beforehand.
  EXPECT_NE(onlyRequest().body.find(R"("audio":"data:audio/wav;base64,"})"), std::string::npos);
  EXPECT_EQ(onlyRequest().body, bareBody("qwen3-asr-flash", ""));
}

TEST_F(TranscribeSyncE2E, UpstreamRepliesBecomeTextOrErrors) {
  startZemlo();
  const std::string keyError =
      R"({"code":"InvalidApiKey","message":"Invalid API-key provided.","request_id":"r-1"})";
  replyWith(200, replyWithText("识别结果"));
  expectText(upload("a"), "识别结果");
  replyWith(200, replyWithText(""));
  // An empty text is a valid result. The next two replies lack a choice or a content element
  // altogether, and only that counts as an empty response.
  expectText(upload("a"), "");
  replyWith(200, R"({"output":{"choices":[]}})");
  expectError(upload("a"), 500, "transcribe: empty response");
  replyWith(200, R"({"output":{"choices":[{"message":{"content":[]}}]}})");
  expectError(upload("a"), 500, "transcribe: empty response");
  replyWith(401, keyError);
  // The upstream's status appears in the text only; the client's own status is 500 for each of
  // these failures. The upstream's body is quoted unchanged.
  expectError(upload("a"), 500, "transcribe: api error 401: " + keyError);
  replyWith(200, "<html>busy</html>");
  auto notJson = upload("a");
  expectError(notJson, 500,
              "transcribe: parse response: invalid character '<' looking for a value");
  // expectError compares after parsing, which hides how the character was written, so the raw body
  // is searched for the escaped form.
  EXPECT_NE(notJson.body.find("\\u003c"), std::string::npos) << notJson.body;
  replyWith(500, "");
  expectError(upload("a"), 500, "transcribe: api error 500: ");
  HttpReply cut(200, replyWithText("cut short"));
  // The body stops before its announced end, so the failure happens while reading and not while
  // parsing.
  cut.cutBody = true;
  cloud_.setReply(kGenerationPath, cut);
  auto unread = upload("a");
  EXPECT_EQ(unread.status, 500);
  expectError(unread, 500, "transcribe: read response: unexpected EOF");
  // Eight uploads and eight upstream requests: none of the failures, not even 401 or 500, leads to
  // a second attempt.
  EXPECT_EQ(cloud_.requests().size(), 8u);
}

TEST_F(TranscribeSyncE2E, MethodAndFormFailures) {
  startZemlo();
  auto get = httpRequest(zemlo_->port(), "GET", kPath);
  expectError(get, 405, "method not allowed");
  EXPECT_EQ(get.body, "{\"error\":\"method not allowed\"}\n");
  expectError(post(R"({"file":"abc"})", "application/json"), 400,
              "parse form: request Content-Type isn't multipart/form-data");
  expectError(post(formBody({Part{.data = "x"}}), "multipart/form-data"), 400,
              "parse form: no multipart boundary param in Content-Type");
  std::string truncated = formBody({Part{.data = "abc"}});
  // The closing delimiter line is 35 characters long, so dropping 12 damages only that line. The
  // part's data stays complete, and the error is about the missing end of the form.
  truncated.resize(truncated.size() - 12);
  expectError(post(truncated), 400, "parse form: multipart: body ends before the closing boundary");
  expectError(post(formBody({Part{.field = "audio", .data = "abc"}})), 400,
              "get file: http: no such file");
  // Without a file name the part is a plain field, so even the right name "file" does not make it
  // count as a file.
  expectError(post(formBody({Part{.fileName = std::nullopt, .data = "abc"}})), 400,
              "get file: http: no such file");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(zemlo_->waitForLog("GET /v1/transcribe-sync 405 "));
  EXPECT_TRUE(zemlo_->waitForLog("POST /v1/transcribe-sync 400 "));
}

TEST_F(TranscribeSyncE2E, TheFirstOfTwoFilePartsIsTranscribed) {
  replyWith(200, replyWithText("ok"));
  startZemlo();
  // The leading plain field shares the name "file" but is passed over, so the search is for the
  // first part that is a file.
  expectText(post(formBody({Part{.field = "file", .fileName = std::nullopt, .data = "plain"},
                            Part{.fileName = "one.wav", .data = "first"},
                            Part{.fileName = "two.wav", .data = "second"}})),
             "ok");
  EXPECT_EQ(onlyRequest().body, bareBody("qwen3-asr-flash", "first"));
}

TEST_F(TranscribeSyncE2E, ClientThatLeavesAbandonsTheUpstreamCall) {
  HttpReply never;
  // Keeps the upstream call pending, so only the client's departure can end it.
  never.neverReply = true;
  cloud_.setReply(kGenerationPath, never);
  startZemlo();
  {
    HttpConnection conn(zemlo_->port());
    const std::string body = formBody({Part{.data = "abc"}});
    // Written raw because a normal request call would wait for the response, and this client has
    // to leave without one.
    conn.writeRaw(std::string("POST ") + kPath + " HTTP/1.1\r\nHost: " + conn.hostHeader() +
                  "\r\nContent-Type: " + kFormType +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The client may go only once the upstream call is under way; leaving earlier would test the
    // reading of the form instead.
    ASSERT_TRUE(cloud_.waitForRequests(1)) << zemlo_->describe();
  }  // the client closes its connection
  const auto left = std::chrono::steady_clock::now();
  // The abandoned request is still logged, with status 500, though nobody is left to receive it.
  EXPECT_TRUE(zemlo_->waitForLog("POST /v1/transcribe-sync 500 ", 5s)) << zemlo_->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
  EXPECT_TRUE(eventually([&] { return establishedConnectionsOnPort(cloud_.port()).value_or(0) == 0; }))
      << "the upstream connection outlived the client";
}

// With HTTPS_PROXY set, the upstream call goes through a CONNECT tunnel to
// the cloud's name.
TEST_F(TranscribeSyncE2E, UpstreamCallGoesThroughTheProxy) {
  replyWith(200, replyWithText("proxied"));
  ConnectProxy proxy(cloud_.port());
  // The tunnel is expected to be requested by name and port, exactly as configured, so the same
  // string serves as the setting and as the expected CONNECT target.
  const std::string authority = std::string(kCloudName) + ":" + std::to_string(cloud_.port());
  startZemlo([&](ZemloOptions& o) {
    o.env["DASHSCOPE_HOST"] = authority;
    o.env["HTTPS_PROXY"] = proxy.url();
  });
  expectText(upload("abc"), "proxied");
  auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, authority);
  EXPECT_TRUE(onlyRequest().body == bareBody("qwen3-asr-flash", "abc"));
}

// Past 50 MiB the file part goes to a temporary file in TMPDIR; the body
// sent upstream is the same, and nothing is left in the directory. A TMPDIR
// that stops being a directory shows where the budget ends: exactly 50 MiB
// is still held in memory, one byte more is not.
TEST_F(TranscribeSyncE2E, UploadBeyondTheMemoryBudgetGoesThroughATemporaryFile) {
  replyWith(200, replyWithText("large"));
  // The directory under test is a child of this one, so it can be removed and replaced by a file
  // while the outer one still cleans up.
  TempDir root;
  const std::string tmp = root.file("tmp");
  std::filesystem::create_directory(tmp);
  startZemlo([&](ZemloOptions& o) { o.env["TMPDIR"] = tmp; });
  // 50 shifted left by 20 bits is 52,428,800 bytes.
  constexpr std::size_t kBudget = 50u << 20;
  // One byte over the budget. Cutting the last byte off again later gives the largest upload that
  // stays in memory.
  const std::string audio = randomBytes(kBudget + 1);
  // The spill happens within the last read of the body, so even when it
  // fails zemlo has read (nearly) all of it and the client is not cut off.
  const std::string over = formBody({Part{.data = audio}});
  // One connection carries all three uploads. The longer timeout allows for their size: 52,428,801
  // bytes of audio become 69,905,068 base64 characters on the way upstream.
  HttpConnection conn(zemlo_->port(), "127.0.0.1", 60s);
  auto send = [&](const std::string& body) {
    return conn.request("POST", kPath, {{"Content-Type", kFormType}}, body);
  };
  expectText(send(over), "large");
  // Fetched before the next upload, because onlyRequest reports a failure as soon as there are
  // two.
  auto got = onlyRequest();
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of some 70 MB.
  EXPECT_TRUE(got.body == bareBody("qwen3-asr-flash", audio)) << "the bodies differ";
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(tmp)));

  // This removes only an empty directory, which the check above has just confirmed. The process
  // keeps running with the same TMPDIR, whose path then names a plain file.
  std::filesystem::remove(tmp);
  writeFile(tmp, "not a directory");
  expectText(send(formBody({Part{.data = audio.substr(0, kBudget)}})), "large");
  expectError(send(over), 400, "parse form: createtemp " + tmp + "/zemlo-multipart-*: not a directory");
  // The upload that failed to spill was answered with 400 and did not reach the cloud, so only the
  // other two are counted.
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

}  // namespace
}  // namespace zemlo::test
