// The stand-in upstream, the client sessions and one measured run of the
// live-stream load bench; see stream_traffic.h.
#include "stream_traffic.h"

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
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/aliases.h"
#include "standin/fake_cloud.h"
#include "standin/test_ca.h"
#include "support/proc_stats.h"
#include "support/secret_watch.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace zemlo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;
using zemlo::platform::noThrow;

constexpr int kOpenInFlight = 32;  // sessions being set up at once
// A set-up that has not moved on for this long is taken as stuck. Kept well
// under zemlo's 120 s upstream read limit, so the sessions already set up
// are not timed out upstream while they wait for the others.
constexpr auto kSetupStall = 20s;
// Bounds the whole set-up even while sessions keep succeeding; whatever is neither ready nor
// failed by then is counted as unanswered.
constexpr auto kSetupLimit = 120s;
constexpr std::string_view kRealtimeTarget = "/api-ws/v1/realtime?model=qwen3-asr-flash-realtime";
constexpr std::string_view kPartialType = "conversation.item.input_audio_transcription.text";

// The bench's peers write each WebSocket message as one TLS record and one
// segment, as servers and browsers do. Asio's TLS stream makes a record of
// each buffer it is given (a frame's header, then its payload), so the
// frame's pieces are joined first; a client masks through a buffer that
// holds a whole audio message.
class OneRecordTls : public ssl::stream<tcp::socket> {
 public:
  using ssl::stream<tcp::socket>::stream;

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // The write goes on after this function has returned, so the joined bytes live in a member,
    // not a local. That works because the WebSocket stream has at most one write outstanding on
    // this layer. The byte count reported back fits the caller's buffers, since the joined copy
    // has the same length and order.
    joined_.resize(asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(joined_), buffers);
    return ssl::stream<tcp::socket>::async_write_some(asio::buffer(joined_),
                                                      std::forward<Token>(token));
  }

  // Beast finds this by argument-dependent lookup when it shuts the connection down. The cast
  // picks its overload for a plain ssl::stream, which does the TLS shutdown.
  template <class Handler>
  friend void async_teardown(beast::role_type role, OneRecordTls& s, Handler&& handler) {
    beast::async_teardown(role, static_cast<ssl::stream<tcp::socket>&>(s),
                          std::forward<Handler>(handler));
  }

 private:
  std::string joined_;
};
// A client message larger than this would be masked and written in several pieces, which would
// undo the one-record rule above.
constexpr std::size_t kClientMaskBuffer = 16 * 1024;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<OneRecordTls>;
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// --- the tag carried in each chunk ---------------------------------------
// The first 24 bytes of every chunk's PCM: a magic, the session, the chunk's
// sequence and its send time. 24 bytes are exactly 32 base64 characters, so
// the tag can be patched into a prebuilt message just before it is written.
constexpr std::uint32_t kMagic = 0x4b424c5a;  // "ZLBK"
// Has to stay a multiple of 3: 24 bytes make 8 groups of 3, thus 8 groups of 4 characters without
// padding, and the base64 of the rest can simply follow.
constexpr std::size_t kTagBytes = 24;
constexpr std::size_t kTagChars = 32;

struct Tag {
  std::uint32_t session = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;
};

// Layout: magic at 0, session at 4, sequence at 8, four zero bytes at 12, send time at 16. The
// fields are copied in host byte order, which decodeTag reads back the same way.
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

// Returns -1 for anything outside the standard alphabet, the padding sign included, so decodeTag
// rejects a field that ends within the tag.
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
  // Four characters give 24 bits, which are cut into three bytes. "TWFu" has the values 19, 22, 5
  // and 46, so v becomes 0x4D616E and the bytes are "Man".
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
  // For "7@1234" the first parse stops at the '@' with seq 7. The end is tested before the
  // character is read, as the view may stop right after the digits.
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '@') return std::nullopt;
  // Parsing stops at the first non-digit, normally the closing quote, so whatever follows the text
  // field does not matter.
  auto r2 = std::from_chars(r1.ptr + 1, end, ns);
  if (r2.ec != std::errc()) return std::nullopt;
  return std::make_pair(seq, ns);
}

// A plain substring search, not a JSON parse: it needs the key and value written without spaces
// between them. Both quotes belong to the needle, so "session.update" does not match a message of
// type "session.updated".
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
  // The socket is listening before the constructor returns, so a client can connect at once. The
  // accept loop is spawned before the thread starts; otherwise run() would find no work and return
  // immediately.
  explicit StandIn(const test::TestCert& cert) {
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3);
    tls_.use_certificate_chain(asio::buffer(cert.certPem));
    tls_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    // Port 0 lets the system choose a free port, which is read back once the socket is bound.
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
    // Stopping makes run() return even with connections open; the thread must be joined before the
    // members it uses are destroyed.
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
      // Without this, small messages could be held back by Nagle's algorithm and the wait would
      // show up as latency.
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  // One coroutine per connection reads a message and writes its answer before reading the next, so
  // partials leave in the order their chunks came in.
  awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<TlsWs>(std::move(socket), tls_);
    auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, noThrow);
    if (hec) co_return;
    auto [aec] = co_await ws->async_accept(noThrow);
    if (aec) co_return;
    // Counts connections that got through both the TLS handshake and the WebSocket upgrade.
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
        // The tag sits at the very start of the audio field, so its position follows directly from
        // the key. Missing audio and a bad tag are both treated as untagged and get no partial.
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
          // A fresh time, not the chunk's send time: the client subtracts it to get the downstream
          // leg alone. The time spent between receiving and this point falls into neither leg.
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
      // msg points into this buffer and must not be used from here on; what the answer needs has
      // already been copied into out.
      buffer.consume(buffer.size());
      // Messages without an answer, such as a commit or an untagged append, end their turn here.
      if (out.empty()) continue;
      // The other answers begin with their event_id, so this prefix singles out the partials. It
      // depends on the type being the first key written above.
      bool partial = out.starts_with("{\"type\":\"conversation");
      auto [wec, wn] = co_await ws->async_write(asio::buffer(out), noThrow);
      if (wec) {
        if (partial) ++partialWriteErrors;
        co_return;
      }
      // Counted after the write completes, so for a moment a client may have received a partial
      // that is not in this count yet.
      if (partial) ++partialsSent;
    }
  }

  // Declared ahead of ioc_ and so destroyed after it: the connections still suspended in ioc_ are
  // released while the TLS context exists.
  ssl::context tls_{ssl::context::tls_server};
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs f on the thread of ioc and returns its result.
template <class F>
auto onThread(asio::io_context& ioc, F f) -> decltype(f()) {
  // The caller blocks until f has run, which is why f may capture the caller's locals by
  // reference. Calling this from ioc's own thread would deadlock, since that thread would wait for
  // a task it has to run itself. An exception from f is rethrown to the caller.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(ioc, [&task] { task(); });
  return result.get();
}

// --- the clients ------------------------------------------------------------

// One run of N sessions. Counters are read by the main thread; everything
// else is touched on the client thread only.
struct Run {
  Run(asio::io_context& ioc, Mode m, int n, int c, std::uint16_t p, ssl::context& tls)
      : mode(m), sessions(n), chunks(c), port(p), clientTls(tls), goGate(ioc), stopGate(ioc) {
    // The gates are timers that never expire by themselves. Cancelling one wakes all the
    // coroutines waiting on it at once.
    goGate.expires_at(Clock::time_point::max());
    stopGate.expires_at(Clock::time_point::max());
  }

  const Mode mode;
  const int sessions;
  const int chunks;
  const std::uint16_t port;
  ssl::context& clientTls;

  // A session is counted in opening until it moves to ready or openFailed. leftSending counts
  // sessions that are through with their chunks, ended those whose reader has stopped.
  std::atomic<int> opening{0}, ready{0}, openFailed{0}, leftSending{0}, ended{0};
  std::atomic<std::int64_t> chunksSent{0}, partialsReceived{0}, finished{0}, errors{0},
      outOfOrder{0}, untimely{0};

  // Client thread only:
  asio::steady_timer goGate, stopGate;
  // A cancel wakes just those already waiting. A coroutine that reaches a gate later has to see
  // the flag, or it would wait for ever.
  bool goReleased = false, stopReleased = false;
  Clock::time_point go;
  std::vector<std::int64_t> downNs, lagNs;
  std::vector<std::string> problems;  // first few, for the report
  // One per session, closing its socket if it still exists. LoadRun calls them to force out
  // whatever has not ended by itself.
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
  // The first 24 bytes are left out here because the tag takes their place. As they fill whole
  // base64 groups, tag characters plus body read as the base64 of one complete chunk.
  m.body = test::base64(std::string_view(pcm).substr(kTagBytes));
  if (mode == Mode::kZemlo) {
    m.prefix = R"({"type":"audio","data":")";
    m.suffix = R"("})";
  } else {
    // What zemlo itself sends upstream for a chunk.
    m.prefix = R"({"audio":")";
    // sendChunks fills in the two placeholders for each chunk; the zemlo format has none.
    m.suffix = R"(","event_id":"audio_%SEQ%_%MS%","type":"input_audio_buffer.append"})";
    m.suffix += '\n';
  }
  return m;
}

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs beside sendChunks on the same stream: one coroutine reads while the other writes, which
// Beast allows. It holds shared pointers because it can outlast the session coroutine that spawned
// it. Whichever way the loop ends, ended goes up once, and LoadRun::end waits for that.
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
        // A gap counts once, because the expectation moves on from what arrived. With 0, 1, 3, 4
        // the 3 is counted, then 4 is expected and matches.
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
  // Spreads the sessions evenly over one period so they do not all send at the same instant: with
  // 4 sessions the offsets are 0, 1/4, 1/2 and 3/4 of it.
  auto offset = std::chrono::duration_cast<Clock::duration>(kChunkPeriod) * id / run.sessions;
  std::string message;
  for (int k = 0; k < run.chunks; ++k) {
    // Reckoned from the common start, not from the previous chunk, so one late send does not shift
    // the later ones. A due time already past lets the timer complete immediately, and the session
    // catches up.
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
    // Holds the tag's place so that the whole message is built before the clock is read; the tag
    // is then written over it without changing the length.
    message.append(kTagChars, 'A');
    message += m.body;
    message += suffix;
    auto sent = Clock::now();
    // How late the bench itself was in sending. A large lag means the load generator, not the path
    // under test, was falling behind.
    run.lagNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(sent - due).count());
    Tag tag{static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(k),
            std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count()};
    std::string chars = test::base64(tagBytes(tag));
    std::memcpy(message.data() + tagAt, chars.data(), kTagChars);
    // The write is awaited before the next round, so message can be reused while no write refers
    // to it.
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), noThrow);
    if (ec) {
      run.note("chunk write failed: " + ec.message());
      break;
    }
    ++run.chunksSent;
  }
  // Also reached after a failed write, so that LoadRun's sentAll comes true even when some
  // sessions broke off.
  ++run.leftSending;
  if (!run.stopReleased) {
    co_await run.stopGate.async_wait(noThrow);
  }
}

template <class Ws>
void track(Run& run, const std::shared_ptr<Ws>& ws) {
  // Holds a weak pointer so that the list does not keep finished connections open. Closing the TCP
  // socket underneath makes pending reads and writes fail, which lets their coroutines run out.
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
  // Frees a set-up slot for openAll; the failure then counts as an answer in awaitSetUp.
  --run.opening;
  ++run.openFailed;
}

// False for a session set up after the streaming began: it stays out of the
// run, which has already counted it as unanswered.
awaitable<bool> waitForGo(Run& run) {
  // Leaving opening, whether or not the session still takes part, lets openAll start the next one.
  --run.opening;
  if (run.goReleased) co_return false;
  ++run.ready;
  // Ends through a cancel, which arrives as an error code and is ignored on purpose.
  co_await run.goGate.async_wait(noThrow);
  co_return true;
}

// Connects, upgrades, sends the start message and expects "started" before it reports ready. After
// the go it spawns the reader, sends its chunks and finally writes the stop message. A set-up
// failure ends the session through openFailed, before any reader exists.
awaitable<void> zemloSession(std::shared_ptr<Run> run, int id) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<PlainWs>(ex);
  track(*run, ws);
  ws->write_buffer_bytes(kClientMaskBuffer);
  // Ten seconds for the handshake, no idle limit and no keep-alive pings: a ready session may sit
  // at the go gate for long without any traffic.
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
  if (!co_await waitForGo(*run)) co_return;
  // Spawned before the first chunk is sent so that partials are read, and timed, as they arrive.
  asio::co_spawn(ex, readLoop(ws, run), asio::detached);
  co_await sendChunks(*ws, *run, id);
  std::string stop = test::stopMessage();
  auto [pec, pn] = co_await ws->async_write(asio::buffer(stop), noThrow);
  if (pec) run->note("write stop: " + pec.message());
}

awaitable<void> directSession(std::shared_ptr<Run> run, int id) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<TlsWs>(ex, run->clientTls);
  track(*run, ws);
  ws->write_buffer_bytes(kClientMaskBuffer);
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
  // Applies to the upgrade request, so it has to be set before the WebSocket handshake.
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
  // A read appends to the buffer, so session.created must be dropped first or the next check would
  // see both messages.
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
  if (!co_await waitForGo(*run)) co_return;
  asio::co_spawn(ex, readLoop(ws, run), asio::detached);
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
    // Polls, as opening falls on this same thread while the timer wait lets the sessions run.
    while (run->opening >= kOpenInFlight) {
      pause.expires_after(1ms);
      co_await pause.async_wait(noThrow);
    }
    // Raised here and not in the session, whose coroutine may start later; the limit above would
    // otherwise miss sessions already spawned.
    ++run->opening;
    if (run->mode == Mode::kZemlo) {
      asio::co_spawn(ex, zemloSession(run, id), asio::detached);
    } else {
      asio::co_spawn(ex, directSession(run, id), asio::detached);
    }
  }
}

}  // namespace

// --- /proc --------------------------------------------------------------

long vmRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB" the number parser skips the blanks and stops at the unit, giving
    // 1234. Without such a line, as when the process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long descriptorCount(pid_t pid) {
  auto count = test::openDescriptorCount(pid);
  return count ? static_cast<long>(*count) : -1;
}

CpuTicks cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  CpuTicks t;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last closing one. In "7 (a b) S 1 ..." the rest starts at S, which is
  // field 3.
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

namespace {

// --- one measured run --------------------------------------------------

struct Deltas {
  // Used both for a snapshot of the running totals and as the base to subtract in collect, which
  // yields one run's share.
  std::int64_t accepted, appends, untagged, partialsSent, partialWriteErrors, finishes;
};

Deltas standInCounts(StandIn& s) {
  return {s.accepted, s.appends, s.untagged, s.partialsSent, s.partialWriteErrors, s.finishes};
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 5ms) {
  auto deadline = Clock::now() + limit;
  // The condition is tested before the deadline, so it is checked at least once even with a zero
  // limit.
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

class LoadRun {
 public:
  LoadRun(asio::io_context& clients, StandIn& standIn, std::shared_ptr<Run> run, pid_t zemloPid)
      : clients_(clients), standIn_(standIn), run_(std::move(run)), pid_(zemloPid) {
    out_.mode = run_->mode;
    out_.sessions = run_->sessions;
    out_.chunksEach = run_->chunks;
    out_.sampler.pid = zemloPid;
  }

  Outcome operator()(const OnGo& onGo) {
    setUp();
    Clock::time_point go = releaseGo();
    // Called on this thread with the start time, which was set 50 ms ahead, so the callback has a
    // little time before the first chunk. It delays the sampling for as long as it runs.
    if (onGo) onGo(go);
    stream(go);
    end();
    collect();
    return std::move(out_);
  }

 private:
  void setUp() {
    // Has to come before the first session is spawned, or early connections would be missing from
    // this run's difference.
    before_ = standInCounts(standIn_);
    onThread(standIn_.ioc(), [&] {
      standIn_.upNs.clear();
      return 0;
    });
    asio::co_spawn(clients_, openAll(run_), asio::detached);
    awaitSetUp();
  }

  // Until every session is set up or has failed, or none has for kSetupStall.
  void awaitSetUp() {
    const auto limit = Clock::now() + kSetupLimit;
    // Starts at an impossible count so that the first pass registers as progress; after that the
    // stall clock restarts whenever another session is answered.
    int answered = -1;
    auto progress = Clock::now();
    for (;;) {
      int now = run_->ready + run_->openFailed;
      if (now == run_->sessions || Clock::now() >= limit) return;
      if (now != answered) {
        answered = now;
        progress = Clock::now();
      } else if (Clock::now() - progress >= kSetupStall) {
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Everyone is set up: start streaming, phases spread over one period.
  Clock::time_point releaseGo() {
    auto& s = out_.sampler;
    // A pid of 0 means a direct run, which has no zemlo process to sample.
    if (pid_) {
      s.rssAtGoKiB = vmRssKiB(pid_);
      s.fdsAtGo = descriptorCount(pid_);
      s.atGo = cpuTicks(pid_);
    }
    s.selfAtGo = cpuTicks(getpid());
    // On the client thread, so no session changes state meanwhile.
    return onThread(clients_, [&] {
      run_->go = Clock::now() + 50ms;
      run_->goReleased = true;
      run_->goGate.cancel();
      // Fixed from here on: waitForGo turns away sessions that come later, so sentAll and end can
      // compare against this number. Of 100 sessions with 97 ready and 1 failed, 2 are unanswered.
      streaming_ = out_.ready = run_->ready;
      out_.openFailed = run_->openFailed;
      out_.unanswered = run_->sessions - run_->ready - run_->openFailed;
      return run_->go;
    });
  }

  bool sentAll() const { return run_->leftSending.load() == streaming_; }

  bool delivered() const {
    // sentAll comes first because chunksSent still grows until then. The comparisons use >= since
    // the receiving side may count a message before the sender has counted its completed write.
    return sentAll() && standIn_.appends - before_.appends >= run_->chunksSent &&
           run_->partialsReceived >= standIn_.partialsSent - before_.partialsSent;
  }

  void sampleMemory(Clock::time_point middle) {
    auto& s = out_.sampler;
    long rss = vmRssKiB(pid_);
    s.rssMaxKiB = std::max(s.rssMaxKiB, rss);
    if (s.rssSamples++ == 0) s.rssFirstKiB = rss;
    s.rssLastKiB = rss;
    // A negative count marks the middle sample as not yet taken, so it is taken at the first poll
    // past the midpoint, and tried again if the count could not be read.
    if (s.fdsMiddle < 0 && Clock::now() >= middle) {
      s.rssMiddleKiB = rss;
      s.fdsMiddle = descriptorCount(pid_);
    }
  }

  void stream(Clock::time_point go) {
    const int chunks = run_->chunks;
    // Generous for the sending, short for what is still on its way after it.
    auto deadline = go + std::chrono::milliseconds(kChunkPeriod) * (chunks + 1) + 30s;
    const auto middle = go + std::chrono::milliseconds(kChunkPeriod) * chunks / 2;
    std::optional<Clock::time_point> drainUntil;
    // Until all sessions have left sending the long deadline holds; afterwards a limit of 10 s
    // from that moment replaces it.
    while (!delivered() && Clock::now() < (drainUntil ? *drainUntil : deadline)) {
      if (sentAll() && !drainUntil) drainUntil = Clock::now() + 10s;
      if (pid_ && !sentAll()) sampleMemory(middle);
      // Coarse polling while sending keeps the sampling cheap; the fine step afterwards keeps
      // deliveredAt close to the real moment of delivery.
      std::this_thread::sleep_for(sentAll() ? 2ms : 200ms);
    }
    out_.drained = delivered();
    // Read before the sessions are ended, so the CPU figures cover the streaming and not the
    // closing.
    if (pid_) out_.sampler.atEnd = cpuTicks(pid_);
    out_.sampler.selfAtEnd = cpuTicks(getpid());
    out_.go = go;
    out_.deliveredAt = Clock::now();
    out_.streamSeconds = std::chrono::duration<double>(out_.deliveredAt - go).count();
  }

  void end() {
    onThread(clients_, [&] {
      // Flag and cancel happen in one task on the client thread, so no session can test the flag
      // and start waiting between the two.
      run_->stopReleased = true;
      run_->stopGate.cancel();
      return 0;
    });
    // Readers exist just for the sessions that were released at the go, so streaming_ is the
    // number to wait for.
    out_.allEnded = waitFor([&] { return run_->ended == streaming_; }, 30s, 10ms);
    if (!out_.allEnded) {
      onThread(clients_, [&] {
        // Closing the sockets makes the remaining readers fail and count themselves as ended;
        // allEnded stays false to record that force was needed.
        for (auto& close : run_->closers) close();
        return 0;
      });
      waitFor([&] { return run_->ended == streaming_; }, 5s, 10ms);
    }
    // Sessions still waiting for their set-up are closed too, so that
    // nothing lingers into the next run.
    onThread(clients_, [&] {
      for (auto& close : run_->closers) close();
      return 0;
    });
    // Lets the last session.finished and the closes reach the stand-in.
    std::this_thread::sleep_for(200ms);
    if (pid_) {
      out_.sampler.rssAfterKiB = vmRssKiB(pid_);
      out_.sampler.fdsAfter = descriptorCount(pid_);
    }
  }

  void collect() {
    Deltas after = standInCounts(standIn_);
    out_.upNs = onThread(standIn_.ioc(), [&] { return std::move(standIn_.upNs); });
    onThread(clients_, [&] {
      out_.downNs = std::move(run_->downNs);
      out_.lagNs = std::move(run_->lagNs);
      out_.problems = std::move(run_->problems);
      run_->closers.clear();
      return 0;
    });
    out_.ended = run_->ended;
    out_.chunksSent = run_->chunksSent;
    out_.partialsReceived = run_->partialsReceived;
    out_.finished = run_->finished;
    out_.errors = run_->errors;
    out_.outOfOrder = run_->outOfOrder;
    out_.accepted = after.accepted - before_.accepted;
    out_.appends = after.appends - before_.appends;
    out_.untagged = after.untagged - before_.untagged;
    out_.partialsSent = after.partialsSent - before_.partialsSent;
    out_.partialWriteErrors = after.partialWriteErrors - before_.partialWriteErrors;
    out_.finishedSent = after.finishes - before_.finishes;
  }

  asio::io_context& clients_;
  StandIn& standIn_;
  std::shared_ptr<Run> run_;
  const pid_t pid_;
  Outcome out_;
  Deltas before_{};
  int streaming_ = 0;
};

}  // namespace

// --- the rig kept over all runs -------------------------------------------

struct Traffic::Impl {
  // The order of these members matters: caFile needs ca and dir, and standIn takes its certificate
  // from ca.
  test::TestCa ca;
  test::TempDir dir;
  std::string caFile = ca.writeCaFile(dir.path());
  StandIn standIn{test::cloudCert(ca)};
  ssl::context clientTls{ssl::context::tls_client};
  asio::io_context clients;
  // Keeps clients.run() from returning while no session exists, before the first run and between
  // runs.
  asio::executor_work_guard<asio::io_context::executor_type> work{clients.get_executor()};
  std::thread clientThread;

  Impl() {
    clientTls.add_certificate_authority(asio::buffer(ca.certPem()));
    clientThread = std::thread([this] { clients.run(); });
  }
  ~Impl() {
    // The thread must have left run() before the members are destroyed, and stop() gets it out
    // even if coroutines are still pending.
    work.reset();
    clients.stop();
    clientThread.join();
  }

  Outcome run(Mode mode, int sessions, int chunks, std::uint16_t port, pid_t pid,
              const OnGo& onGo) {
    auto r = std::make_shared<Run>(clients, mode, sessions, chunks, port, clientTls);
    return LoadRun(clients, standIn, std::move(r), pid)(onGo);
  }
};

Traffic::Traffic() : impl_(std::make_unique<Impl>()) {}
Traffic::~Traffic() = default;

std::string Traffic::standInHost() const {
  return impl_->standIn.host();
}

const std::string& Traffic::caFile() const {
  return impl_->caFile;
}

std::int64_t Traffic::appendsReceived() const {
  return impl_->standIn.appends;
}

Outcome Traffic::direct(int sessions, int chunks) {
  return impl_->run(Mode::kDirect, sessions, chunks, impl_->standIn.port(), 0, {});
}

Outcome Traffic::viaZemlo(int sessions, int chunks, std::uint16_t port, pid_t pid,
                          const OnGo& onGo) {
  return impl_->run(Mode::kZemlo, sessions, chunks, port, pid, onGo);
}

}  // namespace zemlo::bench
