// One-shot transcription of large uploads through the zemlo binary to the
// local stand-in cloud. For each upload size a fresh zemlo is warmed up with
// one 1 KB upload (TLS set-up, first allocations); then, with its peak reset
// each time (/proc/PID/clear_refs), one more 1 KB upload gives the constant
// (the peak of a request whose file is next to nothing) and a few uploads of
// the size give the peak (VmHWM). Prints both, the peak against the target
// (1.6 x upload + the constant), and the wall time of the request as the
// client sees it next to the upstream call's own duration_ms.
//
// Usage: transcribe_sync_bench [--runs N] [--sizes-mb 1,10,100]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.h"
#include "platform/text/base64.h"
#include "standin/fake_cloud.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "standin/test_ca.h"
#include "support/zemlo_process.h"

namespace {

using namespace zemlo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBoundary = "----zemloBenchBoundary";
constexpr std::string_view kBodySuffix =
    R"("}]}]},"parameters":{"asr_options":{"language_hints":["zh","en"]}}})";

// Resets the process's peak (VmHWM) to its current RSS; false when the
// kernel does not allow it.
bool resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::string formBody(const std::string& audio) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         audio + "\r\n--" + kBoundary + "--\r\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
  std::size_t bytes = 0;
  long idleKiB = 0, smallPeakKiB = 0, peakKiB = 0;
  bool peakReset = false;
  double wallMs = 0, wallMinMs = 0, callMs = 0;
  bool bodyOk = true;
};

Row measure(std::size_t bytes, int runs, const test::TestCa& ca, const std::string& caFile) {
  test::FakeCloud cloud(test::cloudCert(ca));
  cloud.setReply(test::kGenerationPath,
                 test::HttpReply(200, R"({"output":{"choices":[{"message":{"content":[{"text":"ok"}]}}]}})"));
  test::TempDir tmp;
  auto options = test::zemloOptions();
  test::pointAtCloud(options, cloud.host(), caFile);
  options.env["TMPDIR"] = tmp.path();
  // For experiments with the allocator: passed on when set.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) options.env["GLIBC_TUNABLES"] = tunables;
  test::ZemloProcess z(options);
  z.start();
  const pid_t pid = z.process().pid();

  std::mt19937 rng(1);
  std::string audio(bytes, '\0');
  for (char& c : audio) c = static_cast<char>(rng());
  const std::string body = formBody(audio);
  // The size of the body upstream: the JSON around the base64 text.
  const std::size_t base64 = (bytes + 2) / 3 * 4;

  auto post = [&](const std::string& form) {
    test::HttpConnection conn(z.port(), "127.0.0.1", 300s);
    auto reply = conn.request(
        "POST", "/v1/transcribe-sync",
        {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}}, form);
    if (reply.status != 200) {
      std::fprintf(stderr, "reply %d: %s\n", reply.status, reply.body.c_str());
      std::exit(1);
    }
    return nlohmann::json::parse(reply.body)["duration_ms"].get<double>();
  };

  Row row;
  row.bytes = bytes;
  const std::string small = formBody(std::string(1000, 'w'));
  post(small);
  std::this_thread::sleep_for(200ms);
  row.idleKiB = statusKiB(pid, "VmRSS");
  row.peakReset = resetPeak(pid);
  post(small);
  row.smallPeakKiB = statusKiB(pid, "VmHWM");
  row.peakReset = row.peakReset && resetPeak(pid);
  std::vector<double> walls, calls;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    calls.push_back(post(body));
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  row.peakKiB = statusKiB(pid, "VmHWM");
  const std::string encoded = platform::base64Encode(audio);
  auto requests = cloud.requests();
  for (std::size_t i = 2; i < requests.size(); ++i) {  // after the two small ones
    const std::string& got = requests[i].body;
    // Without a corpus the JSON around the base64 text is under 200 bytes.
    row.bodyOk = row.bodyOk && got.size() > base64 && got.size() < base64 + 200 &&
                 got.ends_with(kBodySuffix) &&
                 got.compare(got.size() - kBodySuffix.size() - base64, base64,
                             encoded) == 0;
  }
  row.wallMs = median(walls);
  row.wallMinMs = *std::min_element(walls.begin(), walls.end());
  row.callMs = median(calls);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<std::size_t> sizesMb = {1, 10, 100};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--sizes-mb") {
      sizesMb.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizesMb.push_back(std::stoul(item));
    }
  }
  std::printf("machine: %s\n", bench::machine().c_str());
  std::printf("zemlo: %s (Release); %d uploads per size, a fresh zemlo per size; MB = 10^6 bytes\n",
              ZEMLO_BINARY, runs);
  std::printf("target: peak RSS <= 1.6 x upload + constant, the constant being the peak of a\n"
              "1 KB upload (\"1KB peak\"); \"rest\" is RSS after a warm-up upload\n\n");
  std::printf("%8s %9s %9s %9s %12s %12s %10s %10s %10s %5s\n", "upload", "rest", "1KB peak",
              "peak", "(peak-rest)", "1.6x+1KBpk", "wall ms", "wall min", "call ms", "body");
  std::printf("%8s %9s %9s %9s %12s %12s %10s %10s %10s %5s\n", "", "MiB", "MiB", "MiB",
              "/upload", "MiB", "(median)", "", "(median)", "");

  test::TestCa ca;
  test::TempDir caDir;
  const std::string caFile = ca.writeCaFile(caDir.path());
  bool allMet = true;
  for (std::size_t mb : sizesMb) {
    Row r = measure(mb * 1000 * 1000, runs, ca, caFile);
    const double upload = static_cast<double>(r.bytes);
    const double rest = r.idleKiB * 1024.0, peak = r.peakKiB * 1024.0;
    const double constant = r.smallPeakKiB * 1024.0;
    const double limit = 1.6 * upload + constant;
    const bool met = peak <= limit;
    allMet = allMet && met && r.bodyOk;
    std::printf("%6zuMB %9.1f %9.1f %9.1f %12.2f %12.1f %10.1f %10.1f %10.1f %5s %s%s\n", mb,
                rest / 1048576, constant / 1048576, peak / 1048576, (peak - rest) / upload,
                limit / 1048576, r.wallMs, r.wallMinMs, r.callMs, r.bodyOk ? "ok" : "BAD",
                met ? "met" : "MISSED", r.peakReset ? "" : " (peak not reset: includes the start)");
  }
  return allMet ? 0 : 1;
}
