// The warm spare: after a session's upgrade zemlo dials one connection
// ahead, so the next session's upgrade skips TCP, the proxy and TLS.
#include "stream_e2e.h"
#include "support/connect_proxy.h"

namespace zemlo::test {
namespace {
using namespace stream_e2e;

class WarmStreamE2E : public StreamE2E {
 protected:
  // A whole session: "started", stop, "finished", closed.
  void dictate() {
    auto& client = startSession();
    client.sendText(stopMessage());
    EXPECT_EQ(dataOf(client.receiveUntilClosed()), std::vector<std::string>{kFinishedMsg});
  }

  // The connection each upgrade request came on, in order.
  std::vector<std::size_t> connectionsOfUpgrades() const {
    std::vector<std::size_t> out;
    for (const auto& s : cloud_.realtimeSessions()) out.push_back(s.connection);
    return out;
  }
};

// The spare carries nothing until a session takes it: the stand-in sees no
// request on it, so the key never goes out on a connection nobody used.
TEST_F(WarmStreamE2E, FollowingSessionGoesOverTheSpare) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo();
  EXPECT_EQ(cloud_.acceptedConnections(), 0u) << "no spare before the first session";

  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1)) << "the spare";
  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1)) << "the next spare";

  EXPECT_EQ(connectionsOfUpgrades(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(cloud_.acceptedConnections(), 3u);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(logged("[stream]").empty()) << zemlo_->logText();
}

enum class SpareEnd { kClosedWhileIdle, kDroppedAtTheUpgrade };

class SpareLostE2E : public WarmStreamE2E, public ::testing::WithParamInterface<SpareEnd> {};

// Either way the next session dials afresh and the client sees no error.
TEST_P(SpareLostE2E, NextSessionDialsAfresh) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo();
  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1));

  std::vector<std::size_t> expected;
  if (GetParam() == SpareEnd::kClosedWhileIdle) {
    cloud_.closeIdleConnections();
    // zemlo lets go of it at once, before anything asks for it.
    auto held = waitForIdleDescriptors(5s);
    ASSERT_TRUE(held);
    EXPECT_LE(*held, *idleDescriptors_);
    expected = {1, 3};
  } else {
    cloud_.dropUpgrades(1);
    expected = {1, 2, 3};
  }
  dictate();

  EXPECT_EQ(connectionsOfUpgrades(), expected);
  EXPECT_TRUE(logged("[stream]").empty()) << zemlo_->logText();
}

INSTANTIATE_TEST_SUITE_P(Ways, SpareLostE2E,
                         ::testing::Values(SpareEnd::kClosedWhileIdle,
                                           SpareEnd::kDroppedAtTheUpgrade),
                         [](const auto& info) {
                           return info.param == SpareEnd::kClosedWhileIdle ? "ClosedWhileIdle"
                                                                           : "DroppedAtTheUpgrade";
                         });

// An unused spare is closed after its idle time, and no new one follows
// until the next session.
TEST_F(WarmStreamE2E, UnusedSpareIsClosedAfterItsIdleTime) {
  cloud_.setRealtimeScript(finishOnStop);
  startZemlo();
  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1));

  EXPECT_FALSE(cloud_.waitForIdleConnections(0, 25s)) << "closed early";
  EXPECT_TRUE(cloud_.waitForIdleConnections(0, 10s)) << "still open";
  EXPECT_EQ(cloud_.acceptedConnections(), 2u);
  dictate();

  EXPECT_EQ(connectionsOfUpgrades(), (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(cloud_.requests().empty());
}

// Through a CONNECT proxy the spare is a tunnel of its own.
TEST_F(WarmStreamE2E, ThroughAProxyTheSpareIsATunnel) {
  cloud_.setRealtimeScript(finishOnStop);
  ConnectProxy proxy(cloud_.port());
  auto options = zemloOptions();
  pointAtCloud(options, std::string(kCloudName) + ":" + std::to_string(cloud_.port()),
               ca_.writeCaFile(caDir_.path()));
  options.env["HTTPS_PROXY"] = proxy.url();
  startZemloWith(options);

  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1));
  EXPECT_EQ(proxy.requests().size(), 2u);
  dictate();
  ASSERT_TRUE(cloud_.waitForIdleConnections(1));

  EXPECT_EQ(connectionsOfUpgrades(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(proxy.requests().size(), 3u);
}

}  // namespace
}  // namespace zemlo::test
