// Connection set-up to the local stand-in cloud (TCP + TLS + WebSocket
// upgrade) and a 4 KB text message through a TLS WebSocket, echoed back.
#include <benchmark/benchmark.h>

#include <boost/asio/ssl/context.hpp>

#include "platform/net/websocket.h"
#include "standin/fake_cloud.h"
#include "support/fake_http.h"
#include "upstream.h"

namespace {

namespace asio = boost::asio;
using namespace zemlo;
using asio::awaitable;

// One TLS server and client context shared by both benchmarks. The script echoes each text
// message, which the echo benchmark needs and the dial benchmark leaves idle. Member order
// matters: cloud's certificate is made from ca, so ca must be constructed first.
struct Cloud {
  test::TestCa ca;
  test::FakeCloud cloud{test::cloudCert(ca)};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  Cloud() {
    tls.add_certificate_authority(asio::buffer(ca.certPem()));
    cloud.setRealtimeScript([](test::RealtimePeer& peer) {
      for (;;) {
        auto got = peer.receive(std::chrono::seconds(30));
        // Anything but a message, such as 30 seconds without one, ends the script for this peer.
        if (!got.isMessage()) return;
        peer.sendText(got.message.data);
      }
    });
  }
  std::string url() const {
    return "wss://" + cloud.host() + "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime";
  }
  // Holds a pointer to tls, so the Cloud must outlive every dial that uses it.
  platform::DialOptions options() { return {&tls, platform::ProxySettings{}}; }
};

Cloud& sharedCloud() {
  // Built on the first call, which both benchmarks make before their timed loop.
  static Cloud c;
  return c;
}

void BM_DialRealtime(benchmark::State& state) {
  auto& c = sharedCloud();
  test::runAwaitable([&]() -> awaitable<void> {
    for (auto _ : state) {
      auto conn = co_await platform::dialWebSocket(c.url(), upstream::realtimeHeaders("bench"),
                                                   c.options());
      if (!conn.ok()) {
        // The library requires leaving the loop after SkipWithError.
        state.SkipWithError(conn.error().text().c_str());
        break;
      }
      (*conn)->close();
    }
  }());
}
BENCHMARK(BM_DialRealtime)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5);

void BM_Echo4KiB(benchmark::State& state) {
  auto& c = sharedCloud();
  const std::string message(4096, 'a');
  test::runAwaitable([&]() -> awaitable<void> {
    // Dialled once before the loop, so the handshake stays out of the echo time.
    auto conn = co_await platform::dialWebSocket(c.url(), upstream::realtimeHeaders("bench"),
                                                 c.options());
    if (!conn.ok()) {
      state.SkipWithError(conn.error().text().c_str());
      co_return;
    }
    for (auto _ : state) {
      auto wrote = co_await (*conn)->writeText(message);
      auto back = co_await (*conn)->read();
      // A truthy write result means failure.
      if (wrote || !back.ok()) {
        state.SkipWithError("echo failed");
        break;
      }
    }
    (*conn)->close();
  }());
  // Payload counts in both directions: 1000 iterations give 8,192,000 bytes, without framing or
  // TLS overhead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 4096);
}
BENCHMARK(BM_Echo4KiB)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
