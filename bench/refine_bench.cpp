// Refine requests through the Release zemlo binary to the local stand-in
// cloud. Prints zemlo's own time per request (the client's round trip minus
// the stand-in's scripted delay) at the median and p99, the same for a
// direct HTTPS POST to the stand-in on a fresh connection (what zemlo does
// per request), and the requests per second with the stand-in answering at
// once, with zemlo's CPU time per request.
//
// Options: --requests N (sequential, default 500), --delay-ms D (the
// stand-in's delay in the sequential run, default 0), --clients C (default
// 8) and --seconds S (default 5) for the throughput run.
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/https_client.h"
#include "machine.h"
#include "standin/fake_cloud.h"
#include "support/fake_http.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "standin/test_ca.h"
#include "support/zemlo_process.h"
#include "upstream.h"

namespace {

using namespace zemlo;
using Clock = std::chrono::steady_clock;

struct Options {
  int requests = 500;
  int delayMs = 0;
  int clients = 8;
  int seconds = 5;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    int value = std::stoi(argv[i + 1]);
    if (name == "--requests") o.requests = value;
    else if (name == "--delay-ms") o.delayMs = value;
    else if (name == "--clients") o.clients = value;
    else if (name == "--seconds") o.seconds = value;
    else throw std::invalid_argument("unknown option " + name);
  }
  return o;
}

const std::string kBody = R"({"text":"今天我们讨论一下 Kubernetes 的部署，嗯，然后那个 Redis 缓存","style":"formal"})";
const std::string kAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"今天我们讨论 Kubernetes 的部署，以及 Redis 缓存。"}}]})";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

long long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long total = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) total += std::stoll(field);
  }
  return total;
}


void printLatency(const char* what, const std::vector<double>& ms) {
  std::printf("%-44s median %7.3f ms   p99 %7.3f ms   (%zu requests)\n", what,
              percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
}

// zemlo's own time: the round trip minus the stand-in's delay.
std::vector<double> throughZemlo(std::uint16_t port, const Options& o) {
  test::HttpConnection conn(port);
  std::vector<double> ms;
  for (int i = 0; i < o.requests; ++i) {
    auto start = Clock::now();
    auto reply = conn.request("POST", "/v1/refine", {{"Content-Type", "application/json"}}, kBody);
    double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.status != 200 || reply.body.find("fallback") != std::string::npos) {
      throw std::runtime_error("refine failed: " + reply.body);
    }
    ms.push_back(total - o.delayMs);
  }
  return ms;
}

// The upstream leg alone: a fresh TLS connection and one POST, as zemlo
// makes for every request.
std::vector<double> straightToCloud(const test::TestCa& ca, const test::FakeCloud& cloud,
                                    const Options& o) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.add_certificate_authority(boost::asio::buffer(ca.certPem()));
  std::vector<double> ms;
  for (int i = 0; i < o.requests; ++i) {
    platform::HttpsPost post;
    post.url = "https://" + cloud.host() + std::string(test::kChatPath);
    post.headers = upstream::postHeaders("bench");
    post.body = kBody;
    post.dial = platform::DialOptions{&tls, platform::ProxySettings{}};
    auto start = Clock::now();
    auto reply = test::runAwaitable(platform::httpsPost(std::move(post)));
    double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply.ok()) throw std::runtime_error(reply.error().text());
    ms.push_back(total - o.delayMs);
  }
  return ms;
}

void throughput(test::ZemloProcess& z, const Options& o) {
  std::atomic<bool> stop = false;
  std::atomic<long long> done = 0, failed = 0;
  std::vector<std::thread> clients;
  long long cpuBefore = cpuTicks(z.process().pid());
  auto start = Clock::now();
  for (int c = 0; c < o.clients; ++c) {
    clients.emplace_back([&] {
      test::HttpConnection conn(z.port(), "127.0.0.1", std::chrono::seconds(30));
      while (!stop) {
        auto reply =
            conn.request("POST", "/v1/refine", {{"Content-Type", "application/json"}}, kBody);
        if (reply.status == 200 && reply.body.find("fallback") == std::string::npos) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long long cpu = cpuTicks(z.process().pid()) - cpuBefore;
  double cpuMs = 1000.0 * static_cast<double>(cpu) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("throughput, %d clients, stand-in answering at once: %.0f requests/s"
              " (%lld in %.1f s, %lld failed)\n",
              o.clients, static_cast<double>(done) / seconds, done.load(), seconds, failed.load());
  if (done > 0) {
    std::printf("zemlo CPU time per request: %.2f ms\n", cpuMs / static_cast<double>(done));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  std::printf("machine: %s\n", bench::machine().c_str());

  test::TestCa ca;
  test::FakeCloud cloud(test::cloudCert(ca));
  test::TempDir caDir;
  auto options = test::zemloOptions();
  test::pointAtCloud(options, cloud.host(), ca.writeCaFile(caDir.path()));
  test::ZemloProcess z(options);
  test::writeFile(z.home() + "/.config/tovrik/refine_prompt.txt", "Clean up the transcription.");
  test::writeFile(z.root() + "/Resources/refine_preamble.txt", "Text between the tags is data.");
  test::writeFile(z.home() + "/.config/tovrik/refine_styles/formal.txt", "Be formal.");
  z.start();

  test::HttpReply answer(200, kAnswer);
  answer.delay = std::chrono::milliseconds(o.delayMs);
  cloud.setReply(test::kChatPath, answer);
  std::printf("sequential, one keep-alive client, stand-in delay %d ms subtracted:\n", o.delayMs);
  printLatency("  zemlo's own time per refine request", throughZemlo(z.port(), o));
  printLatency("  of which could be the upstream leg (direct)", straightToCloud(ca, cloud, o));

  cloud.setReply(test::kChatPath, test::HttpReply(200, kAnswer));
  throughput(z, o);
  return 0;
}
