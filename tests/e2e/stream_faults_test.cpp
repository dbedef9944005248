// Faults around a live stream session: an upstream that cannot be reached
// safely, peers that misbehave or go quiet, and peers that stop reading.
// The fixture checks after each test that zemlo's descriptors are back to
// where they were when it was idle.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "standin/ports.h"
#include "stream_e2e.h"
#include "support/proc_stats.h"

namespace zemlo::test {
namespace {

using namespace stream_e2e;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

// --- the upstream cannot be reached safely ---

enum class Fault {
  kUntrustedCertificate,
  kCertificateForAnotherName,
  kProxyDown,
  kTlsNeverAnswered,
  kUpgradeUnanswered
};

struct ConnectFault {
  const char* name;
  Fault fault;
  std::string detail;  // a piece of the error text
  std::string code;
};

void PrintTo(const ConnectFault& c, std::ostream* os) {
  *os << c.name;
}

class StreamConnectFaultE2E : public StreamE2E, public ::testing::WithParamInterface<ConnectFault> {
 protected:
  // zemlo's options for the fault; other_ serves when the fault needs a
  // stand-in with a different certificate.
  ZemloOptions optionsFor(Fault fault) {
    auto options = zemloOptions();
    const std::string caFile = ca_.writeCaFile(caDir_.path());
    switch (fault) {
      case Fault::kUntrustedCertificate:
        other_.emplace(TestCa::selfSigned({kCloudName, "localhost"}, {"127.0.0.1", "::1"}));
        pointAtCloud(options, other_->host(), caFile);
        break;
      case Fault::kCertificateForAnotherName:
        other_.emplace(ca_.issue({"elsewhere.test"}));
        pointAtCloud(options, other_->host(), caFile);
        break;
      case Fault::kProxyDown:
        // The proxy resolves the service host, so nothing looks the name up here.
        pointAtCloud(options, std::string(kCloudName) + ":" + std::to_string(cloud_.port()),
                     caFile);
        options.env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
        break;
      case Fault::kTlsNeverAnswered:
        pointAtCloud(options, cloud_.silentHost(), caFile);
        break;
      case Fault::kUpgradeUnanswered:
        cloud_.dropUpgrades(1);
        pointAtCloud(options, cloud_.host(), caFile);
        break;
    }
    return options;
  }

  std::optional<FakeCloud> other_;
};

TEST_P(StreamConnectFaultE2E, ClientGetsOneErrorWithinTheLimits) {
  const auto& c = GetParam();
  startZemloWith(optionsFor(c.fault));
  auto& client = connect(std::nullopt, 60s);
  const auto began = steady_clock::now();
  client.sendText(startMessage());
  auto events = client.receiveUntilClosed(60s);
  ASSERT_EQ(events.size(), 2u) << events[0].describe();
  expectErrorMessage(events[0], "connect dashscope: ", c.code);
  EXPECT_NE(events[0].data.find(c.detail), std::string::npos) << events[0].data;
  EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  // The slowest of these waits out the 45 s upstream handshake limit.
  EXPECT_LT(steady_clock::now() - began, 50s);
  if (c.fault == Fault::kTlsNeverAnswered) {
    EXPECT_EQ(cloud_.silentConnections(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Upstream, StreamConnectFaultE2E,
    ::testing::Values(ConnectFault{"UntrustedCertificate", Fault::kUntrustedCertificate,
                                   "tls: failed to verify certificate", "upstream_connect"},
                      ConnectFault{"CertificateForAnotherName", Fault::kCertificateForAnotherName,
                                   "tls: failed to verify certificate", "upstream_connect"},
                      ConnectFault{"ProxyDown", Fault::kProxyDown,
                                   "proxyconnect tcp: ", "network_refused"},
                      ConnectFault{"TlsNeverAnswered", Fault::kTlsNeverAnswered, "i/o timeout",
                                   "upstream_timeout"},
                      // Closed without a reply: no HTTP status to report.
                      ConnectFault{"UpgradeUnanswered", Fault::kUpgradeUnanswered,
                                   "connect dashscope: websocket handshake: unexpected EOF",
                                   "network_broken"}),
    [](const auto& info) { return std::string(info.param.name); });

// An upstream that falls silent during the set-up: the 20 s set-up limit
// ends the session, not the 120 s limit of each upstream read.
TEST_F(StreamE2E, UpstreamSilentDuringSetupTimesOutAtTheSetupLimit) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) { peer.silent(60s); });
  startZemlo();
  auto& client = connect(std::nullopt, 60s);
  const auto began = steady_clock::now();
  client.sendText(startMessage());
  auto events = client.receiveUntilClosed(60s);
  const auto waited = steady_clock::now() - began;
  ASSERT_EQ(events.size(), 2u) << events[0].describe();
  expectErrorMessage(events[0], "read handshake event: ", "upstream_timeout");
  EXPECT_NE(events[0].data.find("i/o timeout"), std::string::npos) << events[0].data;
  EXPECT_TRUE(events[1].isClosed()) << events[1].describe();
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 25s);
}

// --- peers that misbehave or go quiet ---

TEST_F(StreamE2E, EventsThatAreNotJsonObjectsAreSkipped) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (!confirmSetup(peer) || !receiveUntilType(peer, "input_audio_buffer.append")) return;
    peer.sendText("{not json");
    peer.sendText("[1,2]");
    peer.sendBinary("\xff\xfe");
    peer.sendText(partialEvent("还在", ""));
    if (!receiveUntilType(peer, "session.finish")) return;
    peer.sendText(kSessionFinished);
    peer.silent();
  });
  startZemlo();
  auto& client = startSession();
  client.sendText(audioMessage(loudChunk()));
  ASSERT_EQ(client.receive().data, partialMsg("还在"));
  client.sendText(stopMessage());
  auto events = client.receiveUntilClosed();
  EXPECT_EQ(dataOf(events), std::vector<std::string>{kFinishedMsg});
  EXPECT_TRUE(events.back().isClosed()) << events.back().describe();
}

// An upstream that closes normally mid-stream, while audio keeps coming,
// and then does not finish the closing handshake as it should: the session
// still ends quietly, at once, as after a proper close.
struct CarelessClose {
  int code;
  RealtimePeer::AfterClose after;
};

std::string carelessCloseName(const CarelessClose& c) {
  using After = RealtimePeer::AfterClose;
  const char* after = c.after == After::kKeepOpen   ? "KeepOpen"
                      : c.after == After::kResetTcp ? "ResetTcp"
                                                    : "DropTls";
  return "Close" + std::to_string(c.code) + after;
}

void PrintTo(const CarelessClose& c, std::ostream* os) {
  *os << carelessCloseName(c);
}

class StreamCarelessCloseE2E : public StreamE2E,
                               public ::testing::WithParamInterface<CarelessClose> {};

TEST_P(StreamCarelessCloseE2E, EndsQuietlyAtOnce) {
  const auto c = GetParam();
  cloud_.setRealtimeScript([c](RealtimePeer& peer) {
    if (!confirmSetup(peer) || !receiveUntilType(peer, "input_audio_buffer.append")) return;
    peer.closeCarelessly(c.code, c.after);
  });
  startZemlo();
  auto& client = startSession();
  try {
    for (int i = 0; i < 25; ++i) {
      client.sendText(audioMessage(loudChunk()));
      std::this_thread::sleep_for(20ms);
    }
  } catch (const std::runtime_error&) {
    // zemlo has closed the connection: the session is over.
  }
  // Far below the 120 s read limit that a connection left open would take.
  auto events = client.receiveUntilClosed(10s);
  ASSERT_EQ(events.size(), 1u) << events[0].describe();
  EXPECT_TRUE(events[0].isClosed()) << events[0].describe();
  ASSERT_TRUE(zemlo_->waitForLog("GET /v1/stream 200 "));
  EXPECT_EQ(logged("[stream] dashscope loop ended"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, StreamCarelessCloseE2E,
                         ::testing::Values(CarelessClose{1000, RealtimePeer::AfterClose::kResetTcp},
                                           CarelessClose{1000, RealtimePeer::AfterClose::kDropTls},
                                           CarelessClose{1000, RealtimePeer::AfterClose::kKeepOpen},
                                           CarelessClose{1001, RealtimePeer::AfterClose::kResetTcp},
                                           CarelessClose{1001, RealtimePeer::AfterClose::kDropTls},
                                           CarelessClose{1001,
                                                         RealtimePeer::AfterClose::kKeepOpen}),
                         [](const auto& info) { return carelessCloseName(info.param); });

// A client that says nothing after "started" is dropped after the 120 s read
// limit, like one that vanished: the upstream gets its close frame.
TEST_F(StreamE2E, ClientSilentAfterStartedIsDroppedAfterTheReadLimit) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (!confirmSetup(peer)) return;
    // Events now and then, so that zemlo's upstream read limit, as long as
    // the client's, does not end the session first.
    for (int i = 0; i < 15 && !peer.silent(10s); ++i) peer.sendText(R"({"type":"heartbeat"})");
  });
  startZemlo();
  auto& client = startSession(150s);
  const auto began = steady_clock::now();
  auto events = client.receiveUntilClosed(150s);
  const auto waited = steady_clock::now() - began;
  ASSERT_EQ(events.size(), 1u) << events[0].describe();
  EXPECT_TRUE(events[0].isClosed()) << events[0].describe();
  EXPECT_GE(waited, 119s);
  EXPECT_LT(waited, 130s);
  ASSERT_TRUE(cloud_.waitForSessionEnd(0));
  auto lines = logged("[stream] client loop ended: read client message: ");
  ASSERT_EQ(lines.size(), 1u) << zemlo_->logText();
  EXPECT_NE(lines[0].find("i/o timeout"), std::string::npos) << lines[0];
}

// --- peers that stop reading ---

constexpr std::size_t kPushCap = 64 << 20;  // far more than the sockets can buffer
constexpr long kMemoryAllowanceKib = 24 << 10;

// The address sanitizer holds freed memory back for a while, so resident
// memory says nothing about queueing in builds that have it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

void expectBoundedGrowth(std::optional<long> before, std::optional<long> after) {
  if (!kResidentMemoryMeaningful) return;
  ASSERT_TRUE(before && after);
  EXPECT_LT(*after - *before, kMemoryAllowanceKib) << "before " << *before << " KiB";
}

// A client that stops reading while transcripts keep coming: the 5 s write
// limit ends the session, and zemlo stops reading upstream meanwhile, so the
// stand-in is held back instead of zemlo queueing what it sends.
TEST_F(StreamE2E, ClientThatStopsReadingEndsTheSessionWithBoundedMemory) {
  // Shared: the script's thread may outlive a failed test body.
  struct Push {
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> heldBack{false};
  };
  auto push = std::make_shared<Push>();
  cloud_.setRealtimeScript([push](RealtimePeer& peer) {
    if (!confirmSetup(peer) || !receiveUntilType(peer, "input_audio_buffer.append")) return;
    const std::string text(32 << 10, 'x');
    while (push->bytes < kPushCap) {
      if (!peer.sendText(partialEvent(text, std::to_string(push->bytes.load())), 2s)) {
        push->heldBack = true;
        break;
      }
      push->bytes += text.size();
    }
    peer.silent(30s);
  });
  startZemlo();
  const pid_t pid = zemlo_->process().pid();
  auto& client = startSession();
  const auto before = residentKib(pid);
  client.sendText(audioMessage(loudChunk()));  // then never reads again
  ASSERT_TRUE(zemlo_->waitForLog("[stream] dashscope loop ended: write partial: ", 30s))
      << zemlo_->logText();
  const auto after = residentKib(pid);
  EXPECT_TRUE(push->heldBack) << push->bytes << " bytes pushed without being held back";
  expectBoundedGrowth(before, after);
  EXPECT_TRUE(cloud_.waitForSessionEnd(0));
}

// An upstream that stops reading while audio keeps coming: the 5 s write
// limit ends the session as a lost client would, and zemlo stops reading the
// client meanwhile, so the client's sends back up.
TEST_F(StreamE2E, UpstreamThatStopsReadingEndsTheSessionWithBoundedMemory) {
  cloud_.setRealtimeScript([](RealtimePeer& peer) {
    if (!confirmSetup(peer) || !receiveUntilType(peer, "input_audio_buffer.append")) return;
    peer.pauseReading();
    peer.silent(30s);
  });
  startZemlo();
  const pid_t pid = zemlo_->process().pid();
  auto& client = startSession(2s);
  const auto before = residentKib(pid);
  const std::string chunk = audioMessage(loudChunk(48000));
  std::size_t pushed = 0;
  bool heldBack = false;
  while (pushed < kPushCap) {
    try {
      client.sendText(chunk);
    } catch (const std::runtime_error&) {
      heldBack = true;
      break;
    }
    pushed += chunk.size();
  }
  EXPECT_TRUE(heldBack) << pushed << " bytes pushed without being held back";
  ASSERT_TRUE(zemlo_->waitForLog("[stream] client loop ended: append audio: ", 30s))
      << zemlo_->logText();
  const auto after = residentKib(pid);
  expectBoundedGrowth(before, after);
  // The paused stand-in cannot see the close, so look at zemlo's side: both
  // connections are gone while the client object still exists.
  auto open = waitForIdleDescriptors(5s);
  ASSERT_TRUE(open);
  EXPECT_LE(*open, *idleDescriptors_) << describeDescriptors(pid);
}

}  // namespace
}  // namespace zemlo::test
