/*
 * Runs one dictation session over a loopback WebSocket. streamAudio dials, has startSession trade
 * "start" for "started", and then spawns readDownlink, which does the reading from there on while
 * streamAudio's own coroutine sends. The two share a Downlink: the reader records finals, an error
 * and the ending, and cancels its timer; sendAudio looks at the flags between pieces, and
 * stopSession sleeps in waitUntil until they change. The audio comes from a PcmSource, whose
 * next() returns an empty piece at the end.
 */
#include "client/live_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "common/wav.h"
#include "platform/text/base64.h"
#include "platform/net/net_error.h"
#include "platform/async/aliases.h"
#include "platform/json/values.h"
#include "platform/net/websocket.h"

namespace zemlo::client {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using platform::Clock;
using platform::WebSocketPtr;

using platform::noThrow;
using platform::getString;
constexpr auto kDialLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
// zemlo itself gives up within 10 s (start), 45 s (dial) and 20 s (set-up).
constexpr auto kStartedLimit = std::chrono::seconds(90);
// zemlo waits 15 s for the cloud after "stop".
constexpr auto kFinishLimit = std::chrono::seconds(30);
// Bounds the last wait for the reader to end before streamAudio closes the socket itself.
constexpr auto kCloseLimit = std::chrono::seconds(2);
constexpr std::string_view kStartMessage = R"({"type":"start","format":"pcm","sample_rate":16000})";
constexpr std::string_view kStopMessage = R"({"type":"stop"})";

// What the downlink has seen so far; the sending side waits on `wake`,
// which every change cancels. One thread runs both, so no lock.
struct Downlink {
  explicit Downlink(const asio::any_io_executor& ex) : wake(ex) {}
  void changed() { wake.cancel(); }

  asio::steady_timer wake;
  // Set once the reader has left its loop; the other fields no longer change after that.
  bool ended = false;
  std::optional<Clock::time_point> finishedAt;
  std::optional<BridgeError> error;
  std::optional<Error> failure;  // the connection failed before an ending
  std::vector<std::string> finals;
};

// Parsing with exceptions off turns bad JSON into a discarded value, which is no object; arrays
// and bare numbers become {} the same way, so callers can look up members without checking.
json parseMessage(const std::string& raw) {
  json value = json::parse(raw, nullptr, false);
  return value.is_object() ? value : json::object();
}

// Base64 has no quotes or backslashes, so the text goes into the JSON without escaping.
std::string audioMessage(std::string_view pcm) {
  return R"({"type":"audio","data":")" + platform::base64Encode(pcm) + "\"}";
}

// A nonzero HTTP status means something did answer on the port, so that is worded as a refusal;
// other errors keep their cause behind "does not answer".
Error dialFailure(const Error& e, std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (int status = platform::httpStatusOf(e)) {
    return Error("zemlo on " + where + " refused the stream with status " + std::to_string(status));
  }
  return e.wrap("zemlo does not answer on " + where);
}

// Takes its arguments by value, since it runs detached and may outlive the frame of streamAudio;
// the shared pointers keep the socket and the Downlink alive until its last read returns.
awaitable<void> readDownlink(WebSocketPtr ws, std::shared_ptr<Downlink> down,
                             StreamSettings settings) {
  for (;;) {
    auto got = co_await ws->read();
    if (!got.ok()) {
      // A read that fails after "finished" or "error" is the expected close, so it is not recorded
      // as a failure.
      if (!down->finishedAt && !down->error) down->failure = got.error();
      break;
    }
    json message = parseMessage(*got);
    if (settings.onMessage) settings.onMessage(*got, message);
    std::string type = getString(message, "type");
    if (type == "final") down->finals.push_back(getString(message, "text"));
    if (type == "error")
      down->error = BridgeError{getString(message, "code"),
                                getString(message, "error")};
    // Reading goes on after "finished"; the loop ends when a read fails, which is how the close
    // shows.
    if (type == "finished") down->finishedAt = Clock::now();
    down->changed();
  }
  down->ended = true;
  down->changed();
}

// Waits until pred holds or the time comes; true when pred holds.
template <class Pred>
awaitable<bool> waitUntil(Downlink& down, Clock::time_point until, Pred pred) {
  // A cancelled timer just brings the loop back to pred. No wake-up is lost: on the one thread
  // nothing can run between testing pred and starting the wait.
  while (!pred() && Clock::now() < until) {
    down.wake.expires_at(until);
    co_await down.wake.async_wait(noThrow);
  }
  co_return pred();
}

// Sends the audio at its pace; stops early once the downlink ended.
awaitable<Result<std::uint64_t>> sendAudio(WebSocketPtr ws, std::shared_ptr<PcmSource> source,
                                           double speed, std::shared_ptr<Downlink> down) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pace(executor);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  for (std::size_t i = 0; !down->ended && !down->error; ++i) {
    auto piece = source->next(audio::kChunkBytes);
    if (!piece.ok()) co_return piece.error();
    if (piece->empty()) break;
    // Due times count from the common start, not from the previous piece, so slow writes do not
    // add up: at speed 2, piece 3 is due 150 ms after the start, and a late piece goes out at
    // once.
    auto offset = std::chrono::duration<double, std::milli>(100.0 * static_cast<double>(i) / speed);
    pace.expires_at(start + std::chrono::duration_cast<Clock::duration>(offset));
    co_await pace.async_wait(noThrow);
    ws->setWriteDeadline(Clock::now() + kWriteLimit);
    Status err = co_await ws->writeText(audioMessage(*piece));
    if (err) co_return err->wrap("send audio");
    // Counts raw PCM bytes, not the longer base64 text, because streamAudio turns the sum into
    // seconds.
    sent += piece->size();
  }
  co_return sent;
}

// Sends "start" and reads zemlo's answer; the report holds an "error" answer.
awaitable<Status> startSession(WebSocketPtr ws, StreamReport& report, StreamSettings& settings) {
  const auto sentAt = Clock::now();
  ws->setWriteDeadline(sentAt + kWriteLimit);
  Status sendError = co_await ws->writeText(std::string(kStartMessage));
  if (sendError) co_return sendError->wrap("send start");
  ws->setReadDeadline(Clock::now() + kStartedLimit);
  auto first = co_await ws->read();
  if (!first.ok()) co_return first.error().wrap("wait for \"started\"");
  // Lifts the read limit, since zemlo may rightly stay silent while audio is being sent; from here
  // waitUntil bounds the waits for an ending.
  ws->setReadDeadline(Clock::time_point::max());
  json message = parseMessage(*first);
  if (settings.onMessage) settings.onMessage(*first, message);
  std::string type = getString(message, "type");
  if (type == "error") {
    report.error = BridgeError{getString(message, "code"), getString(message, "error")};
  } else if (type != "started") {
    co_return Error("zemlo answered \"start\" with \"" + type + "\" instead of \"started\"");
  }
  report.toStarted = Clock::now() - sentAt;
  co_return std::nullopt;
}

// From "stop" to "finished" (or an error); the time goes into the report.
awaitable<Status> stopSession(WebSocketPtr ws, std::shared_ptr<Downlink> down,
                              StreamReport& report) {
  ws->setWriteDeadline(Clock::now() + kWriteLimit);
  Status stopError = co_await ws->writeText(std::string(kStopMessage));
  if (stopError) co_return stopError->wrap("send stop");
  const auto stopAt = Clock::now();
  // Also wakes when the connection ends without "finished". That counts as success here, and
  // streamAudio then reports the failure the reader stored.
  bool over = co_await waitUntil(*down, stopAt + kFinishLimit,
                                 [&] { return down->finishedAt || down->error || down->ended; });
  if (!over) co_return Error("zemlo did not finish the session within 30 s of \"stop\"");
  if (down->finishedAt) report.stopToFinished = *down->finishedAt - stopAt;
  co_return std::nullopt;
}

}  // namespace

// at_ never passes the size, so substr cannot throw: 7000 bytes read with max 3200 come as 3200,
// 3200, 600 and then "".
Result<std::string> PcmBuffer::next(std::size_t max) {
  std::string piece = pcm_.substr(at_, max);
  at_ += piece.size();
  return piece;
}

PcmFile::PcmFile(const std::string& path, std::uint64_t offset, std::uint64_t size)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), left_(size) {
  // A file that opens but cannot be positioned is closed and marked as unopened, so next() fails
  // and the destructor does not close it again.
  if (fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PcmFile::~PcmFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> PcmFile::next(std::size_t max) {
  if (fd_ < 0) return Error("read " + path_ + ": cannot open it");
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(max, left_)), '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the piece is full or the file ends.
  while (got < piece.size()) {
    ssize_t n = ::read(fd_, piece.data() + got, piece.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path_ + ": " + std::strerror(errno));
    if (n == 0) break;  // the file is shorter than its header says
    got += static_cast<std::size_t>(n);
  }
  piece.resize(got);
  // Nothing read means the end, so later calls ask for no bytes. With 5000 announced but 4000
  // present and max 3200, the pieces are 3200, 800 and "".
  left_ = got == 0 ? 0 : left_ - got;
  return piece;
}

awaitable<Result<StreamReport>> streamAudio(std::uint16_t port, std::shared_ptr<PcmSource> source,
                                            StreamSettings settings) {
  auto dialed = co_await platform::dialLoopbackWebSocket("127.0.0.1", std::to_string(port),
                                                         "/v1/stream", kDialLimit);
  if (!dialed.ok()) co_return dialFailure(dialed.error(), port);
  WebSocketPtr ws = *dialed;
  StreamReport report;
  Status startError = co_await startSession(ws, report, settings);
  // The reader is not running yet, so closing the socket is the whole clean-up. An "error" answer
  // goes back as a report, not as a failure.
  if (startError || report.error) {
    ws->close();
    if (startError) co_return *startError;
    co_return report;
  }

  auto executor = co_await asio::this_coro::executor;
  auto down = std::make_shared<Downlink>(executor);
  asio::co_spawn(executor, readDownlink(ws, down, settings), asio::detached);
  auto sent = co_await sendAudio(ws, source, settings.speed, down);
  Status failure;
  if (!sent.ok()) {
    failure = sent.error();
  } else {
    // Two bytes a sample: at 16000 samples a second, 64000 bytes are 2 s.
    report.audioSeconds = static_cast<double>(*sent) / (2.0 * audio::kStreamRate);
    // With the session already over, "stop" would go to a peer that no longer expects it.
    if (!down->ended && !down->error) {
      Status stopped = co_await stopSession(ws, down, report);
      failure = stopped;
    }
  }
  // A failed send is often zemlo closing after an error message: wait for it.
  bool closed = co_await waitUntil(*down, Clock::now() + kCloseLimit, [&] { return down->ended; });
  (void)closed;
  ws->close();
  report.finals = down->finals;
  report.error = down->error;
  // The order ranks the causes: zemlo's own error explains more than the failed send it often
  // brings about, and that more than a dropped connection.
  if (report.error) co_return report;
  if (failure) co_return *failure;
  if (down->failure && !down->finishedAt) co_return down->failure->wrap("zemlo ended the stream");
  co_return report;
}

}  // namespace zemlo::client
