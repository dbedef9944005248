// Load generator for the live stream: N real-time sessions through the zemlo
// binary to a local stand-in upstream, and the same traffic sent straight to
// the stand-in as the baseline. Prints the latency zemlo adds per direction,
// its CPU time per forwarded chunk, its memory per open session and the
// message counts, each next to its target.
//
// Threads: the stand-in runs on one io_context and thread, every client
// session on another; the main thread only orchestrates and reads /proc.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.h"
#include "platform/async/aliases.h"
#include "standin/fake_cloud.h"
#include "standin/test_ca.h"
#include "support/proc_stats.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "support/zemlo_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace zemlo;

using zemlo::platform::noThrow;
constexpr std::size_t kChunkBytes = 3200;
constexpr auto kChunkPeriod = 100ms;
constexpr int kOpenInFlight = 32;  // sessions being set up at once
constexpr std::string_view kRealtimeTarget = "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime";
constexpr std::string_view kPartialType = "conversation.item.input_audio_transcription.text";

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// --- the tag carried in each chunk ---------------------------------------
// The first 24 bytes of every chunk's PCM: a magic, the session, the chunk's
// sequence and its send time. 24 bytes are exactly 32 base64 characters, so
// the tag can be patched into a prebuilt message just before it is written.
constexpr std::uint32_t kMagic = 0x4b424c5a;  // "ZLBK"
constexpr std::size_t kTagBytes = 24;
constexpr std::size_t kTagChars = 32;

struct Tag {
  std::uint32_t session = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;
};

std::string tagBytes(const Tag& t) {
  std::string out(kTagBytes, '\0');
  std::uint32_t zero = 0;
  std::memcpy(out.data(), &kMagic, 4);
  std::memcpy(out.data() + 4, &t.session, 4);
  std::memcpy(out.data() + 8, &t.seq, 4);
  std::memcpy(out.data() + 12, &zero, 4);
  std::memcpy(out.data() + 16, &t.sentNs, 8);
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the tag from the first 32 base64 characters of an audio field.
std::optional<Tag> decodeTag(std::string_view chars) {
  if (chars.size() < kTagChars) return std::nullopt;
  unsigned char raw[kTagBytes];
  for (std::size_t i = 0, o = 0; i < kTagChars; i += 4, o += 3) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = b64Value(chars[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    raw[o] = static_cast<unsigned char>(v >> 16);
    raw[o + 1] = static_cast<unsigned char>(v >> 8);
    raw[o + 2] = static_cast<unsigned char>(v);
  }
  std::uint32_t magic = 0;
  Tag t;
  std::memcpy(&magic, raw, 4);
  if (magic != kMagic) return std::nullopt;
  std::memcpy(&t.session, raw + 4, 4);
  std::memcpy(&t.seq, raw + 8, 4);
  std::memcpy(&t.sentNs, raw + 16, 8);
  return t;
}

// The text of a partial: "<seq>@<send time in ns>".
std::optional<std::pair<std::int64_t, std::int64_t>> partialStamp(std::string_view msg) {
  constexpr std::string_view kText = "\"text\":\"";
  auto at = msg.find(kText);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = msg.data() + at + kText.size();
  const char* end = msg.data() + msg.size();
  std::int64_t seq = 0, ns = 0;
  auto r1 = std::from_chars(p, end, seq);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '@') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, ns);
  if (r2.ec != std::errc()) return std::nullopt;
  return std::make_pair(seq, ns);
}

bool hasType(std::string_view msg, std::string_view type) {
  std::string needle = "\"type\":\"";
  needle += type;
  needle += '"';
  return msg.find(needle) != std::string_view::npos;
}

// --- the stand-in upstream ------------------------------------------------
// Answers session.created -> session.update -> session.updated, a partial for
// every append (its text carrying the send time), session.finished for
// session.finish. Everything it touches lives on its own thread.
class StandIn {
 public:
  explicit StandIn(const test::TestCert& cert) {
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3);
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StandIn() {
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  asio::io_context& ioc() { return ioc_; }

  std::atomic<std::int64_t> accepted{0}, appends{0}, untagged{0}, partialsSent{0},
      partialWriteErrors{0}, finishes{0};
  std::vector<std::int64_t> upNs;  // stand-in thread only

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(noThrow);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<TlsWs>(std::move(socket), tls_);
    auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, noThrow);
    if (hec) co_return;
    auto [aec] = co_await ws->async_accept(noThrow);
    if (aec) co_return;
    ++accepted;
    ws->text(true);
    std::string created = R"({"event_id":"evt_0","type":"session.created","session":{}})";
    auto [cec, cn] = co_await ws->async_write(asio::buffer(created), noThrow);
    if (cec) co_return;
    beast::flat_buffer buffer;
    std::string out;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, noThrow);
      if (ec) co_return;
      auto data = static_cast<const char*>(buffer.data().data());
      std::string_view msg(data, buffer.size());
      std::int64_t receivedNs = nowNs();
      out.clear();
      if (hasType(msg, "input_audio_buffer.append")) {
        constexpr std::string_view kAudio = "\"audio\":\"";
        auto at = msg.find(kAudio);
        auto tag =
            at == std::string_view::npos ? std::nullopt : decodeTag(msg.substr(at + kAudio.size()));
        if (tag) {
          ++appends;
          upNs.push_back(receivedNs - tag->sentNs);
          out = "{\"type\":\"";
          out += kPartialType;
          out += "\",\"text\":\"";
          out += std::to_string(tag->seq);
          out += '@';
          out += std::to_string(nowNs());
          out += "\",\"stash\":\"\"}";
        } else {
          ++untagged;
        }
      } else if (hasType(msg, "session.update")) {
        out = R"({"event_id":"evt_1","type":"session.updated","session":{}})";
      } else if (hasType(msg, "session.finish")) {
        ++finishes;
        out = R"({"event_id":"evt_2","type":"session.finished"})";
      }
      buffer.consume(buffer.size());
      if (out.empty()) continue;
      bool partial = out.starts_with("{\"type\":\"conversation");
      auto [wec, wn] = co_await ws->async_write(asio::buffer(out), noThrow);
      if (wec) {
        if (partial) ++partialWriteErrors;
        co_return;
      }
      if (partial) ++partialsSent;
    }
  }

  ssl::context tls_{ssl::context::tls_server};
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs f on the thread of ioc and returns its result.
template <class F>
auto onThread(asio::io_context& ioc, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(ioc, [&task] { task(); });
  return result.get();
}

// --- the clients ------------------------------------------------------------

enum class Mode { kDirect, kZemlo };

// One run of N sessions. Counters are read by the main thread; everything
// else is touched on the client thread only.
struct Run {
  Run(asio::io_context& ioc, Mode m, int n, int c, std::uint16_t p, ssl::context& tls)
      : mode(m), sessions(n), chunks(c), port(p), clientTls(tls), goGate(ioc), stopGate(ioc) {
    goGate.expires_at(Clock::time_point::max());
    stopGate.expires_at(Clock::time_point::max());
  }

  const Mode mode;
  const int sessions;
  const int chunks;
  const std::uint16_t port;
  ssl::context& clientTls;

  std::atomic<int> opening{0}, ready{0}, openFailed{0}, leftSending{0}, ended{0};
  std::atomic<std::int64_t> chunksSent{0}, partialsReceived{0}, finished{0}, errors{0},
      outOfOrder{0}, untimely{0};

  // Client thread only:
  asio::steady_timer goGate, stopGate;
  bool goReleased = false, stopReleased = false;
  Clock::time_point go;
  std::vector<std::int64_t> downNs, lagNs;
  std::vector<std::string> problems;  // first few, for the report
  std::vector<std::function<void()>> closers;

  void note(std::string text) {
    if (problems.size() < 8) problems.push_back(std::move(text));
  }
};

// The message a chunk travels in, with room for the tag at tagAt.
struct ChunkMessage {
  std::string prefix;  // up to the audio's base64
  std::string body;    // base64 of the PCM after the tag
  std::string suffix;
};

ChunkMessage chunkMessage(Mode mode) {
  // Loud square wave: well above zemlo's speech gate.
  std::string pcm = test::loudChunk(kChunkBytes);
  ChunkMessage m;
  m.body = test::base64(std::string_view(pcm).substr(kTagBytes));
  if (mode == Mode::kZemlo) {
    m.prefix = R"({"type":"audio","data":")";
    m.suffix = R"("})";
  } else {
    // What zemlo itself sends upstream for a chunk.
    m.prefix = R"({"audio":")";
    m.suffix = R"(","event_id":"audio_%SEQ%_%MS%","type":"input_audio_buffer.append"})";
    m.suffix += '\n';
  }
  return m;
}

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

template <class Ws>
awaitable<void> readLoop(std::shared_ptr<Ws> ws, std::shared_ptr<Run> run) {
  beast::flat_buffer buffer;
  std::int64_t nextSeq = 0;
  bool finished = false;
  const std::string_view partialType = run->mode == Mode::kZemlo ? "partial" : kPartialType;
  const std::string_view finishedType = run->mode == Mode::kZemlo ? "finished" : "session.finished";
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, noThrow);
    if (ec) {
      // zemlo ends a finished session by closing the socket.
      if (!finished) run->note("client read ended before finished: " + ec.message());
      break;
    }
    std::int64_t receivedNs = nowNs();
    std::string_view msg(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (hasType(msg, partialType)) {
      auto stamp = partialStamp(msg);
      if (stamp) {
        ++run->partialsReceived;
        run->downNs.push_back(receivedNs - stamp->second);
        if (stamp->first != nextSeq) ++run->outOfOrder;
        nextSeq = stamp->first + 1;
      } else {
        run->note("partial without a stamp: " + std::string(msg));
      }
    } else if (hasType(msg, finishedType)) {
      ++run->finished;
      finished = true;
      if (run->mode == Mode::kDirect) {
        co_await ws->async_close(websocket::close_code::normal, noThrow);
        break;
      }
    } else if (hasType(msg, "error")) {
      ++run->errors;
      run->note("error message: " + std::string(msg));
    } else {
      run->note("unexpected message: " + std::string(msg.substr(0, 200)));
    }
    buffer.consume(buffer.size());
  }
  ++run->ended;
}

// Sends the chunks in real time, then waits for the stop gate.
template <class Ws>
awaitable<void> sendChunks(Ws& ws, Run& run, int id) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  ChunkMessage m = chunkMessage(run.mode);
  auto offset = std::chrono::duration_cast<Clock::duration>(kChunkPeriod) * id / run.sessions;
  std::string message;
  for (int k = 0; k < run.chunks; ++k) {
    auto due = run.go + offset + std::chrono::duration_cast<Clock::duration>(kChunkPeriod) * k;
    timer.expires_at(due);
    co_await timer.async_wait(noThrow);
    std::string suffix = m.suffix;
    if (run.mode == Mode::kDirect) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      suffix =
          replaceAll(replaceAll(suffix, "%SEQ%", std::to_string(k)), "%MS%", std::to_string(ms));
    }
    message.clear();
    message += m.prefix;
    std::size_t tagAt = message.size();
    message.append(kTagChars, 'A');
    message += m.body;
    message += suffix;
    auto sent = Clock::now();
    run.lagNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(sent - due).count());
    Tag tag{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(k),
            std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count()};
    std::string chars = test::base64(tagBytes(tag));
    std::memcpy(message.data() + tagAt, chars.data(), kTagChars);
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), noThrow);
    if (ec) {
      run.note("chunk write failed: " + ec.message());
      break;
    }
    ++run.chunksSent;
  }
  ++run.leftSending;
  if (!run.stopReleased) {
    co_await run.stopGate.async_wait(noThrow);
  }
}

template <class Ws>
void track(Run& run, const std::shared_ptr<Ws>& ws) {
  run.closers.push_back([w = std::weak_ptr<Ws>(ws)] {
    if (auto s = w.lock()) {
      error_code ignored;
      beast::get_lowest_layer(*s).close(ignored);
    }
  });
}

// Set-up failed: counts it and ends the session.
void openFailed(Run& run, const std::string& what) {
  run.note(what);
  --run.opening;
  ++run.openFailed;
}

awaitable<void> waitForGo(Run& run) {
  --run.opening;
  ++run.ready;
  if (!run.goReleased) {
    co_await run.goGate.async_wait(noThrow);
  }
}

awaitable<void> zemloSession(std::shared_ptr<Run> run, int id) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<PlainWs>(ex);
  track(*run, ws);
  websocket::stream_base::timeout limits{10s, websocket::stream_base::none(), false};
  ws->set_option(limits);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), run->port);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(ep, noThrow);
  if (cec) co_return openFailed(*run, "connect to zemlo: " + cec.message());
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  std::string host = "127.0.0.1:" + std::to_string(run->port);
  auto [hec] = co_await ws->async_handshake(host, std::string(test::kStreamPath), noThrow);
  if (hec) co_return openFailed(*run, "upgrade at zemlo: " + hec.message());
  ws->text(true);
  std::string start = test::startMessage();
  auto [sec, sn] = co_await ws->async_write(asio::buffer(start), noThrow);
  if (sec) co_return openFailed(*run, "write start: " + sec.message());
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws->async_read(buffer, noThrow);
  if (rec) co_return openFailed(*run, "read started: " + rec.message());
  std::string first = beast::buffers_to_string(buffer.data());
  if (!hasType(first, "started")) co_return openFailed(*run, "instead of started: " + first);
  asio::co_spawn(ex, readLoop(ws, run), asio::detached);
  co_await waitForGo(*run);
  co_await sendChunks(*ws, *run, id);
  std::string stop = test::stopMessage();
  auto [pec, pn] = co_await ws->async_write(asio::buffer(stop), noThrow);
  if (pec) run->note("write stop: " + pec.message());
}

awaitable<void> directSession(std::shared_ptr<Run> run, int id) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<TlsWs>(ex, run->clientTls);
  track(*run, ws);
  websocket::stream_base::timeout limits{10s, websocket::stream_base::none(), false};
  ws->set_option(limits);
  // The stand-in's leaf names 127.0.0.1; checked like any other peer.
  ws->next_layer().set_verify_mode(ssl::verify_peer);
  ws->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  tcp::endpoint ep(asio::ip::address_v4::loopback(), run->port);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(ep, noThrow);
  if (cec) co_return openFailed(*run, "connect to stand-in: " + cec.message());
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, noThrow);
  if (tec) co_return openFailed(*run, "TLS to stand-in: " + tec.message());
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::authorization, std::string("Bearer ") + test::kFakeApiKey);
    req.set("OpenAI-Beta", "realtime=v1");
  }));
  std::string host = "127.0.0.1:" + std::to_string(run->port);
  auto [hec] = co_await ws->async_handshake(host, std::string(kRealtimeTarget), noThrow);
  if (hec) co_return openFailed(*run, "upgrade at stand-in: " + hec.message());
  ws->text(true);
  beast::flat_buffer buffer;
  auto [r1, n1] = co_await ws->async_read(buffer, noThrow);
  if (r1) co_return openFailed(*run, "read session.created: " + r1.message());
  buffer.consume(buffer.size());
  std::string update =
      R"({"event_id":"evt_1","session":{"input_audio_format":"pcm","input_audio_transcription":)"
      R"({"language":"zh"},"modalities":["text"],"sample_rate":16000,"turn_detection":null},)"
      R"("type":"session.update"})"
      "\n";
  auto [wec, wn] = co_await ws->async_write(asio::buffer(update), noThrow);
  if (wec) co_return openFailed(*run, "write session.update: " + wec.message());
  auto [r2, n2] = co_await ws->async_read(buffer, noThrow);
  if (r2) co_return openFailed(*run, "read session.updated: " + r2.message());
  std::string updated = beast::buffers_to_string(buffer.data());
  if (!hasType(updated, "session.updated")) {
    co_return openFailed(*run, "instead of session.updated: " + updated);
  }
  asio::co_spawn(ex, readLoop(ws, run), asio::detached);
  co_await waitForGo(*run);
  co_await sendChunks(*ws, *run, id);
  // What zemlo sends upstream on the client's stop.
  std::string commit = "{\"type\":\"input_audio_buffer.commit\"}\n";
  std::string finish = "{\"type\":\"session.finish\"}\n";
  auto [c1, m1] = co_await ws->async_write(asio::buffer(commit), noThrow);
  if (c1) co_return run->note("write commit: " + c1.message());
  auto [c2, m2] = co_await ws->async_write(asio::buffer(finish), noThrow);
  if (c2) run->note("write session.finish: " + c2.message());
}

// Starts the sessions, at most kOpenInFlight setting up at once.
awaitable<void> openAll(std::shared_ptr<Run> run) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (int id = 0; id < run->sessions; ++id) {
    while (run->opening >= kOpenInFlight) {
      pause.expires_after(1ms);
      co_await pause.async_wait(noThrow);
    }
    ++run->opening;
    if (run->mode == Mode::kZemlo) {
      asio::co_spawn(ex, zemloSession(run, id), asio::detached);
    } else {
      asio::co_spawn(ex, directSession(run, id), asio::detached);
    }
  }
}

// --- /proc --------------------------------------------------------------

long vmRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long descriptorCount(pid_t pid) {
  auto count = test::openDescriptorCount(pid);
  return count ? static_cast<long>(*count) : -1;
}

// utime and stime in clock ticks.
struct CpuTicks {
  long long user = -1;
  long long system = -1;
  long long total() const { return user + system; }
};

CpuTicks cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  CpuTicks t;
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return t;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) t.user = std::stoll(field);
    if (i == 15) t.system = std::stoll(field);
  }
  return t;
}

// --- one measured run --------------------------------------------------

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

struct Outcome {
  Mode mode;
  int sessions = 0, chunksEach = 0;
  int ready = 0, openFailed = 0, ended = 0;
  std::int64_t chunksSent = 0, appends = 0, untagged = 0, partialsSent = 0, partialWriteErrors = 0,
               partialsReceived = 0, finishedSent = 0, finished = 0, errors = 0, outOfOrder = 0,
               accepted = 0;
  std::vector<std::int64_t> upNs, downNs, lagNs;
  std::vector<std::string> problems;
  double streamSeconds = 0;  // from go to every message delivered
  bool drained = false;      // every sent message arrived before the time limit
  bool allEnded = false;
  Sampler sampler;
};

struct Deltas {
  std::int64_t accepted, appends, untagged, partialsSent, partialWriteErrors, finishes;
};

Deltas standInCounts(StandIn& s) {
  return {s.accepted, s.appends, s.untagged, s.partialsSent, s.partialWriteErrors, s.finishes};
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

Outcome runLoad(asio::io_context& clients, StandIn& standIn, ssl::context& clientTls, Mode mode,
                int sessions, int chunks, std::uint16_t port, pid_t zemloPid) {
  auto run = std::make_shared<Run>(clients, mode, sessions, chunks, port, clientTls);
  Deltas before = standInCounts(standIn);
  onThread(standIn.ioc(), [&] {
    standIn.upNs.clear();
    return 0;
  });
  Outcome out;
  out.mode = mode;
  out.sessions = sessions;
  out.chunksEach = chunks;
  out.sampler.pid = zemloPid;

  asio::co_spawn(clients, openAll(run), asio::detached);
  waitFor([&] { return run->ready + run->openFailed == sessions; }, 120s);

  // Everyone is set up: start streaming, phases spread over one period.
  if (zemloPid) {
    out.sampler.rssAtGoKiB = vmRssKiB(zemloPid);
    out.sampler.fdsAtGo = descriptorCount(zemloPid);
    out.sampler.atGo = cpuTicks(zemloPid);
  }
  out.sampler.selfAtGo = cpuTicks(getpid());
  auto go = onThread(clients, [&] {
    run->go = Clock::now() + 50ms;
    run->goReleased = true;
    run->goGate.cancel();
    return run->go;
  });
  const int streaming = run->ready;
  auto sentAll = [&] { return run->leftSending.load() == streaming; };
  auto delivered = [&] {
    return sentAll() && standIn.appends - before.appends >= run->chunksSent &&
           run->partialsReceived >= standIn.partialsSent - before.partialsSent;
  };
  // Generous for the sending, short for what is still on its way after it.
  auto deadline = go + std::chrono::milliseconds(kChunkPeriod) * (chunks + 1) + 30s;
  const auto middle = go + std::chrono::milliseconds(kChunkPeriod) * chunks / 2;
  std::optional<Clock::time_point> drainUntil;
  while (!delivered() && Clock::now() < (drainUntil ? *drainUntil : deadline)) {
    if (sentAll() && !drainUntil) drainUntil = Clock::now() + 10s;
    if (zemloPid && !sentAll()) {
      long rss = vmRssKiB(zemloPid);
      out.sampler.rssMaxKiB = std::max(out.sampler.rssMaxKiB, rss);
      if (out.sampler.rssSamples++ == 0) out.sampler.rssFirstKiB = rss;
      out.sampler.rssLastKiB = rss;
      if (out.sampler.fdsMiddle < 0 && Clock::now() >= middle) {
        out.sampler.rssMiddleKiB = rss;
        out.sampler.fdsMiddle = descriptorCount(zemloPid);
      }
    }
    std::this_thread::sleep_for(sentAll() ? 2ms : 200ms);
  }
  out.drained = delivered();
  if (zemloPid) out.sampler.atEnd = cpuTicks(zemloPid);
  out.sampler.selfAtEnd = cpuTicks(getpid());
  out.streamSeconds = std::chrono::duration<double>(Clock::now() - go).count();

  onThread(clients, [&] {
    run->stopReleased = true;
    run->stopGate.cancel();
    return 0;
  });
  out.allEnded = waitFor([&] { return run->ended == streaming; }, 30s, 10ms);
  if (!out.allEnded) {
    onThread(clients, [&] {
      for (auto& close : run->closers) close();
      return 0;
    });
    waitFor([&] { return run->ended == streaming; }, 5s, 10ms);
  }
  // Lets the last session.finished and the closes reach the stand-in.
  std::this_thread::sleep_for(200ms);
  if (zemloPid) {
    out.sampler.rssAfterKiB = vmRssKiB(zemloPid);
    out.sampler.fdsAfter = descriptorCount(zemloPid);
  }

  Deltas after = standInCounts(standIn);
  out.upNs = onThread(standIn.ioc(), [&] { return std::move(standIn.upNs); });
  onThread(clients, [&] {
    out.downNs = std::move(run->downNs);
    out.lagNs = std::move(run->lagNs);
    out.problems = std::move(run->problems);
    run->closers.clear();
    return 0;
  });
  out.ready = run->ready;
  out.openFailed = run->openFailed;
  out.ended = run->ended;
  out.chunksSent = run->chunksSent;
  out.partialsReceived = run->partialsReceived;
  out.finished = run->finished;
  out.errors = run->errors;
  out.outOfOrder = run->outOfOrder;
  out.accepted = after.accepted - before.accepted;
  out.appends = after.appends - before.appends;
  out.untagged = after.untagged - before.untagged;
  out.partialsSent = after.partialsSent - before.partialsSent;
  out.partialWriteErrors = after.partialWriteErrors - before.partialWriteErrors;
  out.finishedSent = after.finishes - before.finishes;
  return out;
}

// --- the report ---------------------------------------------------------

// Nearest-rank percentile, in microseconds.
double percentileUs(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return static_cast<double>(v[rank - 1]) / 1000.0;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

std::string withCommas(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out = v < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void printProblems(const char* label, const std::vector<std::string>& problems) {
  for (const auto& p : problems) std::printf("  %s client saw: %s\n", label, p.c_str());
}

struct Options {
  int sessions = 200;
  int seconds = 20;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> int {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
      int v = 0;
      std::string_view s = argv[++i];
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
        throw std::invalid_argument(std::string(a) + ": not a positive number: " + std::string(s));
      }
      return v;
    };
    if (a == "--sessions") {
      o.sessions = value();
    } else if (a == "--seconds") {
      o.seconds = value();
    } else {
      throw std::invalid_argument("usage: stream_load [--sessions N] [--seconds S]");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  Options opt = parse(argc, argv);
  const int chunks = opt.seconds * static_cast<int>(1s / kChunkPeriod);
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);

  std::printf("zemlo stream load\n");
  std::printf("machine: %s\n", bench::machine().c_str());
  std::printf("command: %s\n", command.c_str());
  std::printf(
      "traffic: %d sessions x %d s, a %zu-byte loud PCM chunk every 100 ms per session "
      "(%d chunks each, %s in all), phases spread over 100 ms\n",
      opt.sessions, opt.seconds, kChunkBytes, chunks,
      withCommas(static_cast<std::int64_t>(chunks) * opt.sessions).c_str());
  std::printf(
      "stand-in: lean one in this process (Beast async TLS WebSocket server, one "
      "io_context on one thread, leaf from the test CA). FakeCloud not used: its session "
      "scripts run a thread each and share one condition variable, so every message would "
      "wake all %d script threads\n",
      opt.sessions);
  std::printf(
      "clients: one io_context on one thread in this process; latency stamps are "
      "steady-clock times carried in the chunk's PCM and the partial's text\n");
  std::fflush(stdout);

  test::TestCa ca;
  test::TempDir dir;
  std::string caFile = ca.writeCaFile(dir.path());
  StandIn standIn(test::cloudCert(ca));
  ssl::context clientTls(ssl::context::tls_client);
  clientTls.add_certificate_authority(asio::buffer(ca.certPem()));

  asio::io_context clients;
  auto work = asio::make_work_guard(clients);
  std::thread clientThread([&] { clients.run(); });
  struct Joiner {
    asio::io_context& ioc;
    std::thread& t;
    decltype(work)& w;
    ~Joiner() {
      w.reset();
      ioc.stop();
      t.join();
    }
  } joiner{clients, clientThread, work};

  // Baseline: the clients speak the upstream protocol to the stand-in.
  Outcome direct =
      runLoad(clients, standIn, clientTls, Mode::kDirect, opt.sessions, chunks, standIn.port(), 0);

  test::ZemloOptions zo;
  zo.binary = ZEMLO_BINARY;
  test::pointAtCloud(zo, standIn.host(), caFile);
  test::ZemloProcess zemloProc(zo);
  zemloProc.start();
  const pid_t pid = zemloProc.process().pid();

  // One short session first, so one-time set-up is not charged to sessions.
  Outcome warm = runLoad(clients, standIn, clientTls, Mode::kZemlo, 1, 5, zemloProc.port(), 0);
  std::this_thread::sleep_for(500ms);
  const long idleKiB = vmRssKiB(pid);
  const long idleFds = descriptorCount(pid);
  Outcome viaZemlo = runLoad(clients, standIn, clientTls, Mode::kZemlo, opt.sessions, chunks,
                             zemloProc.port(), pid);
  const bool zemloAlive = zemloProc.process().running();

  // Latency.
  double upD50 = percentileUs(direct.upNs, 0.50), upD99 = percentileUs(direct.upNs, 0.99);
  double dnD50 = percentileUs(direct.downNs, 0.50), dnD99 = percentileUs(direct.downNs, 0.99);
  double upZ50 = percentileUs(viaZemlo.upNs, 0.50), upZ99 = percentileUs(viaZemlo.upNs, 0.99);
  double dnZ50 = percentileUs(viaZemlo.downNs, 0.50), dnZ99 = percentileUs(viaZemlo.downNs, 0.99);
  bool upOk = !viaZemlo.upNs.empty() && upZ99 - upD99 < 1000.0;
  bool dnOk = !viaZemlo.downNs.empty() && dnZ99 - dnD99 < 1000.0;
  std::printf(
      "\nlatency per message, microseconds (send to receive, one machine's steady clock)\n");
  std::printf("                   direct (baseline)    through zemlo     added    target\n");
  std::printf("  uplink   p50      %10.1f        %10.1f   %9.1f\n", upD50, upZ50, upZ50 - upD50);
  std::printf("  uplink   p99      %10.1f        %10.1f   %9.1f    p99 added < 1000: %s\n", upD99,
              upZ99, upZ99 - upD99, verdict(upOk));
  std::printf("  downlink p50      %10.1f        %10.1f   %9.1f\n", dnD50, dnZ50, dnZ50 - dnD50);
  std::printf("  downlink p99      %10.1f        %10.1f   %9.1f    p99 added < 1000: %s\n", dnD99,
              dnZ99, dnZ99 - dnD99, verdict(dnOk));
  std::printf("  samples: uplink %s direct / %s zemlo, downlink %s direct / %s zemlo\n",
              withCommas(static_cast<std::int64_t>(direct.upNs.size())).c_str(),
              withCommas(static_cast<std::int64_t>(viaZemlo.upNs.size())).c_str(),
              withCommas(static_cast<std::int64_t>(direct.downNs.size())).c_str(),
              withCommas(static_cast<std::int64_t>(viaZemlo.downNs.size())).c_str());
  std::printf(
      "  client send lag behind schedule, p99 / max: direct %.1f / %.1f us, zemlo %.1f / "
      "%.1f us\n",
      percentileUs(direct.lagNs, 0.99), percentileUs(direct.lagNs, 1.0),
      percentileUs(viaZemlo.lagNs, 0.99), percentileUs(viaZemlo.lagNs, 1.0));

  // CPU.
  const long tick = sysconf(_SC_CLK_TCK);
  const auto& s = viaZemlo.sampler;
  auto usPerChunk = [tick](long long ticks, std::int64_t chunksMoved) {
    if (chunksMoved <= 0) return 0.0;
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(tick) /
           static_cast<double>(chunksMoved);
  };
  double cpuSeconds =
      static_cast<double>(s.atEnd.total() - s.atGo.total()) / static_cast<double>(tick);
  double cpuPerChunkUs = usPerChunk(s.atEnd.total() - s.atGo.total(), viaZemlo.appends);
  bool cpuOk =
      viaZemlo.appends > 0 && s.atGo.user >= 0 && s.atEnd.user >= 0 && cpuPerChunkUs < 20.0;
  std::printf("\nzemlo CPU (utime+stime from /proc/%d/stat, %ld ticks/s)\n", pid, tick);
  std::printf(
      "  %.2f s over %s chunks forwarded (each with its partial back) in %.2f s of "
      "streaming: %.1f us per chunk    target < 20 us: %s\n",
      cpuSeconds, withCommas(viaZemlo.appends).c_str(), viaZemlo.streamSeconds, cpuPerChunkUs,
      verdict(cpuOk));
  std::printf(
      "  of which user %.1f us, system %.1f us; one tick is %.1f us per chunk at this count\n",
      usPerChunk(s.atEnd.user - s.atGo.user, viaZemlo.appends),
      usPerChunk(s.atEnd.system - s.atGo.system, viaZemlo.appends),
      usPerChunk(1, viaZemlo.appends));
  const auto& d = direct.sampler;
  std::printf(
      "  for scale, this process (clients + stand-in) per chunk: %.1f us in the direct run, "
      "%.1f us in the zemlo run\n",
      usPerChunk(d.selfAtEnd.total() - d.selfAtGo.total(), direct.appends),
      usPerChunk(s.selfAtEnd.total() - s.selfAtGo.total(), viaZemlo.appends));

  // Memory.
  long openKiB = s.rssMaxKiB;
  double perSessionKiB =
      viaZemlo.ready > 0 ? static_cast<double>(openKiB - idleKiB) / viaZemlo.ready : 0;
  bool memOk = viaZemlo.ready > 0 && perSessionKiB * 1024.0 < 150000.0;
  std::printf("\nzemlo memory (VmRSS from /proc/%d/status)\n", pid);
  std::printf(
      "  idle (after one warm-up session): %s KiB; with %d sessions open and streaming: "
      "%s KiB (max of %d samples; %s KiB when all were set up, before streaming)\n",
      withCommas(idleKiB).c_str(), viaZemlo.ready, withCommas(openKiB).c_str(), s.rssSamples,
      withCommas(s.rssAtGoKiB).c_str());
  std::printf(
      "  while streaming: first sample %s KiB, last %s KiB; 0.2 s after the sessions "
      "ended: %s KiB\n",
      withCommas(s.rssFirstKiB).c_str(), withCommas(s.rssLastKiB).c_str(),
      withCommas(s.rssAfterKiB).c_str());
  std::printf(
      "  half-way through the streaming: %s KiB\n"
      "  open descriptors: idle %ld, all sessions open %ld, half-way %ld, after they ended %ld\n",
      withCommas(s.rssMiddleKiB).c_str(), idleFds, s.fdsAtGo, s.fdsMiddle, s.fdsAfter);
  std::printf("  %.1f KiB (%.1f kB) per open session    target < 150 kB: %s\n", perSessionKiB,
              perSessionKiB * 1.024, verdict(memOk));

  // Messages.
  auto lostUp = [](const Outcome& o) { return o.chunksSent - o.appends; };
  auto lostDown = [](const Outcome& o) { return o.partialsSent - o.partialsReceived; };
  std::printf("\nmessages                          direct        zemlo\n");
  auto row = [](const char* name, std::int64_t d, std::int64_t z) {
    std::printf("  %-28s %10s   %10s\n", name, withCommas(d).c_str(), withCommas(z).c_str());
  };
  row("sessions set up", direct.ready, viaZemlo.ready);
  row("sessions failed to set up", direct.openFailed, viaZemlo.openFailed);
  row("upstream sessions accepted", direct.accepted, viaZemlo.accepted);
  row("chunks sent", direct.chunksSent, viaZemlo.chunksSent);
  row("appends received", direct.appends, viaZemlo.appends);
  row("appends without a tag", direct.untagged, viaZemlo.untagged);
  row("partials sent", direct.partialsSent, viaZemlo.partialsSent);
  row("partial writes failed", direct.partialWriteErrors, viaZemlo.partialWriteErrors);
  row("partials received", direct.partialsReceived, viaZemlo.partialsReceived);
  row("partials out of order", direct.outOfOrder, viaZemlo.outOfOrder);
  row("session.finished sent", direct.finishedSent, viaZemlo.finishedSent);
  row("finished received", direct.finished, viaZemlo.finished);
  row("error messages received", direct.errors, viaZemlo.errors);
  row("lost uplink (sent - received)", lostUp(direct), lostUp(viaZemlo));
  row("lost downlink", lostDown(direct), lostDown(viaZemlo));
  bool lossOk = viaZemlo.ready == opt.sessions && viaZemlo.openFailed == 0 &&
                lostUp(viaZemlo) == 0 && lostDown(viaZemlo) == 0 &&
                viaZemlo.chunksSent == static_cast<std::int64_t>(chunks) * opt.sessions &&
                viaZemlo.finished == viaZemlo.ready && viaZemlo.errors == 0;
  std::printf(
      "  no message lost through zemlo (every chunk and partial delivered, every session "
      "finished): %s\n",
      verdict(lossOk));
  if (!direct.drained) std::printf("  direct: not every message arrived within the time limit\n");
  if (!viaZemlo.drained) std::printf("  zemlo: not every message arrived within the time limit\n");
  if (!direct.allEnded) std::printf("  direct: some sessions did not end by themselves\n");
  if (!viaZemlo.allEnded) std::printf("  zemlo: some sessions did not end by themselves\n");
  if (!zemloAlive) std::printf("  zemlo is no longer running\n");
  if (warm.ready != 1 || warm.finished != 1) {
    std::printf("  the warm-up session did not complete\n");
    printProblems("warm-up", warm.problems);
  }
  printProblems("direct", direct.problems);
  printProblems("zemlo", viaZemlo.problems);

  // zemlo's own account of trouble.
  std::istringstream log(zemloProc.stdoutText() + zemloProc.stderrText());
  std::map<std::string, int> trouble;
  for (std::string line; std::getline(log, line);) {
    bool bad = line.find("error") != std::string::npos || line.find("ended") != std::string::npos ||
               line.find("fail") != std::string::npos;
    if (!bad) continue;
    // Drops the "YYYY/MM/DD hh:mm:ss " prefix so repeats group together.
    std::string key = line.size() > 20 ? line.substr(20) : line;
    ++trouble[key.substr(0, 160)];
  }
  std::printf("\nzemlo log lines mentioning error/ended/fail: %zu distinct\n", trouble.size());
  int shown = 0;
  for (const auto& [text, count] : trouble) {
    if (++shown > 10) break;
    std::printf("  %dx %s\n", count, text.c_str());
  }

  int met = upOk + dnOk + cpuOk + memOk + lossOk;
  std::printf("\ntargets met: %d of 5\n", met);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "stream_load: %s\n", e.what());
  return 1;
}
