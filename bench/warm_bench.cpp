// What a dictating user waits for when the cloud is far away: the time
// from the WebSocket upgrade to "started" for the first session after
// zemlo's start and for the one after it, the time of a first and of a
// following refine (the stand-in's model answers at once), and the TCP
// connections the stand-in accepted for them. The stand-in sits behind
// its latency relay with the given round trip.
//
// Options: --rtt MS (default 200), --rounds N (default 5; each round starts
// zemlo afresh), --pause MS (default 1000: the user reads the text before
// the following session), --zemlo PATH (default: the zemlo built beside this program,
// so that another build can be measured by the same program).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "standin/fake_cloud.h"
#include "standin/scripted.h"
#include "standin/test_ca.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zemlo_process.h"

namespace {

using namespace zemlo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int rttMs = 200;
  int rounds = 5;
  int pauseMs = 1000;
  std::string zemlo = ZEMLO_BINARY;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--rtt")
      o.rttMs = std::stoi(value);
    else if (name == "--rounds")
      o.rounds = std::stoi(value);
    else if (name == "--pause")
      o.pauseMs = std::stoi(value);
    else if (name == "--zemlo")
      o.zemlo = value;
    else
      throw std::invalid_argument("unknown option " + name);
  }
  return o;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Upgrade to "started", then a clean stop.
double session(std::uint16_t port) {
  auto began = Clock::now();
  test::WsClient client(port, std::nullopt, test::kStreamPath, 30s);
  client.sendText(test::startMessage());
  auto started = client.receive(30s);
  auto took = Clock::now() - began;
  if (started.data != "{\"type\":\"started\"}\n")
    throw std::runtime_error("no started: " + started.describe());
  client.sendText(test::stopMessage());
  client.receiveUntilClosed(30s);
  return ms(took);
}

double refine(std::uint16_t port) {
  auto began = Clock::now();
  auto reply = test::httpRequest(port, "POST", "/v1/refine", {{"Content-Type", "application/json"}},
                                 R"({"text":"hello   world"})");
  auto took = Clock::now() - began;
  if (reply.status != 200)
    throw std::runtime_error("refine: status " + std::to_string(reply.status));
  return ms(took);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
  Options o = parseOptions(argc, argv);
  test::TestCa ca;
  test::TempDir dir;
  test::FakeCloudOptions cloudOptions;
  cloudOptions.roundTrip = std::chrono::milliseconds(o.rttMs);
  cloudOptions.keepHistory = false;
  test::FakeCloud cloud(test::cloudCert(ca), cloudOptions);
  standin::installScripts(cloud, false, [](const std::string&) {});

  std::vector<double> firstSession, nextSession, firstRefine, nextRefine;
  std::size_t connections = 0;
  for (int round = 0; round < o.rounds; ++round) {
    auto options = test::zemloOptions();
    options.binary = o.zemlo;
    test::pointAtCloud(options, cloud.host(), ca.writeCaFile(dir.path()));
    test::ZemloProcess zemlo(options);
    test::writeFile(zemlo.home() + "/.config/tovrik/refine_prompt.txt", "Tidy the text.");
    zemlo.start();
    const std::size_t before = cloud.acceptedConnections();
    firstSession.push_back(session(zemlo.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.pauseMs));
    nextSession.push_back(session(zemlo.port()));
    firstRefine.push_back(refine(zemlo.port()));
    nextRefine.push_back(refine(zemlo.port()));
    connections += cloud.acceptedConnections() - before;
  }
  std::printf("%s\n", bench::machine().c_str());
  std::printf("zemlo: %s\nround trip %d ms, %d rounds of 2 sessions %d ms apart and 2 refines "
              "(medians)\n",
              o.zemlo.c_str(), o.rttMs, o.rounds, o.pauseMs);
  std::printf("  upgrade to started, first session     %8.1f ms\n", median(firstSession));
  std::printf("  upgrade to started, following session %8.1f ms\n", median(nextSession));
  std::printf("  refine, first                         %8.1f ms\n", median(firstRefine));
  std::printf("  refine, following                     %8.1f ms\n", median(nextRefine));
  std::printf("  connections accepted per round        %8.1f (2 sessions + 2 refines)\n",
              static_cast<double>(connections) / o.rounds);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "warm_bench: %s\n", e.what());
  return 1;
}
