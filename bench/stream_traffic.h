#pragma once
// The live-stream traffic of the load bench: a lean TLS stand-in upstream and
// N real-time client sessions, sent either through a zemlo process or straight
// to the stand-in, with what arrived, when, and zemlo's /proc figures.
//
// Threads: the stand-in runs on one io_context and thread, every client
// session on another; the caller only orchestrates and reads /proc.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zemlo::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr auto kChunkPeriod = std::chrono::milliseconds(100);

enum class Mode { kDirect, kZemlo };

// utime and stime in clock ticks; -1 when unreadable.
struct CpuTicks {
  long long user = -1;
  long long system = -1;
  long long total() const { return user + system; }
  bool valid() const { return user >= 0 && system >= 0; }
};

CpuTicks cpuTicks(pid_t pid);
long vmRssKiB(pid_t pid);
long descriptorCount(pid_t pid);

struct Sampler {
  pid_t pid = 0;  // 0: nothing to sample
  long rssAtGoKiB = 0;
  long rssMaxKiB = 0;
  long rssFirstKiB = 0;  // first and last sample while streaming
  long rssLastKiB = 0;
  long rssAfterKiB = 0;   // once the sessions have ended
  long rssMiddleKiB = 0;  // half-way through the streaming
  int rssSamples = 0;
  long fdsAtGo = -1, fdsMiddle = -1, fdsAfter = -1;  // open descriptors
  CpuTicks atGo, atEnd;                              // zemlo's
  CpuTicks selfAtGo, selfAtEnd;                      // this process's: clients and stand-in
};

// One run of N sessions.
struct Outcome {
  Mode mode = Mode::kDirect;
  int sessions = 0, chunksEach = 0;
  int ready = 0, openFailed = 0, ended = 0;
  int unanswered = 0;  // set-ups still without an answer when the streaming began
  std::int64_t chunksSent = 0, appends = 0, untagged = 0, partialsSent = 0, partialWriteErrors = 0,
               partialsReceived = 0, finishedSent = 0, finished = 0, errors = 0, outOfOrder = 0,
               accepted = 0;
  std::vector<std::int64_t> upNs, downNs, lagNs;
  std::vector<std::string> problems;
  Clock::time_point go{}, deliveredAt{};  // first chunk due; every message delivered
  double streamSeconds = 0;               // from go to deliveredAt
  bool drained = false;                   // every sent message arrived before the time limit
  bool allEnded = false;
  Sampler sampler;

  std::int64_t lostUp() const { return chunksSent - appends; }
  std::int64_t lostDown() const { return partialsSent - partialsReceived; }
};

// Called once the start of the streaming is fixed, before the first chunk.
using OnGo = std::function<void(Clock::time_point go)>;

// The stand-in, the CA it is trusted through and the client thread, kept for
// every run of one bench invocation.
class Traffic {
 public:
  Traffic();
  ~Traffic();
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  std::string standInHost() const;
  // The CA file a zemlo process must trust to reach the stand-in.
  const std::string& caFile() const;
  // Appends the stand-in has received so far, over all runs.
  std::int64_t appendsReceived() const;

  // The clients speak the upstream protocol to the stand-in.
  Outcome direct(int sessions, int chunks);
  // The clients speak zemlo's protocol to the zemlo at port; pid is sampled.
  Outcome viaZemlo(int sessions, int chunks, std::uint16_t port, pid_t pid, const OnGo& onGo = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemlo::bench
