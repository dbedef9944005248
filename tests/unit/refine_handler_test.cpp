// The refine handler in-process against the stand-in cloud, where the model
// call's time limit can be shortened (the real binary's is ten seconds).
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "refine/endpoint.h"
#include "standin/fake_cloud.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "upstream.h"

namespace zemlo::refine {
namespace {

using namespace std::chrono_literals;
constexpr const char* kKey = "sk-test-not-real";

// Runs the handler against a local TLS server. The certificate authority is declared before the
// cloud, whose certificate it issues, and the store must outlive each handler, which keeps a
// pointer to it.
class RefineHandlerTest : public ::testing::Test {
 protected:
  RefineHandlerTest() : cloud_(test::cloudCert(ca_)) {
    tls_.add_certificate_authority(boost::asio::buffer(ca_.certPem()));
    upstream::setServiceHost(cloud_.host());
    // Without a prompt file refinement is skipped, and the service would not be called at all.
    test::writeFile(dir_.path() + "/home/.config/tovrik/refine_prompt.txt", "Fix it.");
    store_.setSearchLists(searchListsFor(dir_.path() + "/app/MacOS",
                                         dir_.path() + "/home/.config/tovrik"));
    ::testing::internal::CaptureStderr();  // keeps the load's lines out of the output
    store_.load();
    (void)::testing::internal::GetCapturedStderr();
  }

  test::FakeWriter post(std::chrono::milliseconds limit, const std::string& body) {
    ModelCallOptions model;
    model.timeout = limit;
    model.dial = platform::DialOptions{&tls_, platform::ProxySettings{}};
    auto handler = refineHandlerWith(RefineSetup{kKey, model, &store_});
    test::FakeWriter w;
    auto r = test::makeRequest("POST", "/v1/refine");
    // The request holds only a pointer to this body, which has to live until runAwaitable returns.
    test::StringBody source(body);
    r.body = &source;
    test::runAwaitable(handler(w, r));
    return w;
  }

  test::TestCa ca_;
  test::FakeCloud cloud_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  test::TempDir dir_;
  ConfigStore store_;
};

TEST_F(RefineHandlerTest, SlowServiceEndsAtTheTimeLimitWithTheInput) {
  test::HttpReply never;
  never.neverReply = true;
  cloud_.setReply(test::kChatPath, never);

  auto w = post(300ms, R"({"text":"hello"})");
  // A failed model call is still a 200 reply; the failure shows in the fallback and error fields,
  // and the text comes back unchanged.
  ASSERT_EQ(w.status, 200);
  auto reply = nlohmann::json::parse(w.body);
  EXPECT_EQ(reply["fallback"], true);
  EXPECT_EQ(reply["refined_text"], "hello");
  const std::string error = reply["error"];
  EXPECT_TRUE(error.starts_with("http: ")) << error;
  EXPECT_NE(error.find("i/o timeout"), std::string::npos) << error;
  EXPECT_EQ(error.find(kKey), std::string::npos);
  // At least 300 ms shows that the handler waited for the limit; less than 3000 shows that the
  // limit passed in was used, not the ten-second one.
  EXPECT_GE(reply["duration_ms"].get<long long>(), 300);
  EXPECT_LT(reply["duration_ms"].get<long long>(), 3000);
  // A timeout is not followed by a second try.
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

TEST_F(RefineHandlerTest, AnswerWithinTheLimitIsUsed) {
  test::HttpReply slowButInTime(200, R"({"choices":[{"message":{"content":"Hello."}}]})");
  slowButInTime.delay = 200ms;
  cloud_.setReply(test::kChatPath, slowButInTime);

  auto w = post(2s, R"({"text":"hello"})");
  ASSERT_EQ(w.status, 200);
  auto reply = nlohmann::json::parse(w.body);
  EXPECT_EQ(reply["refined_text"], "Hello.");
  // On success the key is absent, not false.
  EXPECT_FALSE(reply.contains("fallback"));
  EXPECT_GE(reply["duration_ms"].get<long long>(), 200);
}

}  // namespace
}  // namespace zemlo::refine
