// Raw bytes from a local peer through the HTTP server's parser, the CORS and
// access-log middleware and the service's routes ("/health",
// "/v1/reload-hotwords", "/v1/stream" upgrades and sessions). Each input is
// one loopback connection served by the real connection coroutine; the peer
// sends the bytes, half-closes and reads to the end. Checks: no route throws;
// every connection ends and leaves no work and no descriptor behind; every
// reply is well-formed HTTP with a status the service uses, JSON bodies
// parse, a request always gets an answer, and the account key never shows.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "check.h"
#include "hotword/corpus.h"
#include "platform/sys/logger.h"
#include "platform/async/aliases.h"
#include "routes.h"
#include "upstream.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fz = zemlo::fuzz;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using zemlo::platform::noThrow;
constexpr std::string_view kApiKey = "sk-fuzz-6b1f0c93d2e4-not-a-real-key";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxReceived = 4 << 20;
constexpr auto kConnectionLimit = 15s;
// 426: the WebSocket handshake refuses a version list such as "13, 8" that
// the upgrade check lets through.
constexpr int kStatuses[] = {100, 101, 200, 204, 400, 403, 404, 405, 426, 431, 500};

// Session limits well inside the 15 s hang check, so that only a session
// that never ends trips it.
zemlo::stream::StreamLimits fuzzLimits() {
  zemlo::stream::StreamLimits l;
  l.startMessage = l.setup = l.eventRead = l.clientRead = l.write = l.drain = 2s;
  l.closeFrame = 1s;
  l.handshake = 3s;
  return l;
}

struct Harness {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
  // Bound, never listening: the upstream dial of a session is refused at once.
  tcp::acceptor refusing{ioc};
  std::unique_ptr<zemlo::http::Server> server;
  std::string dir;
  std::vector<std::string> baselineFds;
};

Harness* h = nullptr;

// The open descriptors and what each one is, for a failure message. Pipes
// are left out: the sanitizers' symbolizer opens them when libFuzzer names a
// new function.
std::vector<std::string> openDescriptors() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr, "cannot list /proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    const std::string what = n > 0 ? std::string(target, n) : "?";
    if (what.starts_with("pipe:") || what.starts_with("/proc/")) continue;
    out.push_back(name + " -> " + what);
  }
  ::closedir(d);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n    " + l;
  return out;
}

// A handler that throws is a fault here: the server would drop the
// connection without an answer.
zemlo::http::Handler failOnThrow(zemlo::http::Handler inner) {
  return [inner = std::move(inner)](zemlo::http::ResponseWriter& w,
                                    zemlo::http::Request& r) -> awaitable<void> {
    std::string failure;
    try {
      co_await inner(w, r);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    FUZZ_CHECK(failure.empty(), "handler threw: " + failure);
  };
}

// The peer: sends the bytes in a few pieces (ending after each request
// head), half-closes, and reads until the server closes.
awaitable<void> send(tcp::socket& s, std::string input) {
  std::size_t from = 0;
  while (from < input.size()) {
    std::size_t end = input.find("\r\n\r\n", from);
    end = end == std::string::npos ? input.size() : end + 4;
    if (from == 0) end = std::max<std::size_t>(1, end / 2);
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(input.data() + from, end - from), noThrow);
    if (ec) co_return;
    from = end;
    co_await asio::post(s.get_executor(), asio::use_awaitable);
  }
  beast::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> receive(tcp::socket& s, std::string& received, beast::error_code& last) {
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), noThrow);
    received.append(buf, n);
    FUZZ_CHECK(received.size() < kMaxReceived, "endless reply");
    if (ec) {
      last = ec;
      co_return;
    }
  }
}

// The methods of the request heads in the input, in order, as far as they
// parse; a request is answered once its head is read, whatever its body.
std::vector<bhttp::verb> requestMethods(std::string_view input) {
  std::vector<bhttp::verb> methods;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    beast::error_code ec;
    std::size_t used = p.put(asio::buffer(input.data(), input.size()), ec);  // the head only
    if (!p.is_header_done()) break;
    methods.push_back(p.get().method());
    // A body longer than the rest of the input never completes, and the
    // string body would reserve its whole declared length.
    const auto declared = p.content_length();
    if (declared && *declared > input.size() - used) break;
    if (!p.is_done()) {
      p.eager(true);
      used += p.put(asio::buffer(input.data() + used, input.size() - used), ec);
    }
    if (ec || !p.is_done()) break;
    input.remove_prefix(used);
  }
  return methods;
}

struct Reply {
  int status = 0;
  std::string contentType, body;
  std::size_t contentLength = 0;
  bool complete = false;
  bool keepAlive = true;
  std::size_t used = 0;
};

Reply parseReply(std::string_view bytes, bool toHead) {
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  p.eager(true);
  p.skip(toHead);
  Reply r;
  beast::error_code ec;
  while (!p.is_done() && r.used < bytes.size()) {
    const std::size_t n = p.put(asio::buffer(bytes.data() + r.used, bytes.size() - r.used), ec);
    r.used += n;
    if (ec == bhttp::error::need_more) break;
    FUZZ_CHECK(!ec, "malformed reply (" + ec.message() + "): " + fz::shown(bytes));
    if (n == 0) break;
  }
  if (!p.is_done() && p.is_header_done()) p.put_eof(ec);
  if (!p.is_done()) return r;
  r.complete = true;
  r.status = p.get().result_int();
  r.contentType = std::string(p.get()[bhttp::field::content_type]);
  r.contentLength = p.content_length().value_or(0);
  r.keepAlive = p.get().keep_alive();
  r.body = std::move(p.get().body());
  return r;
}

void checkReplies(std::string_view input, std::string_view received, beast::error_code last) {
  // A reply may echo what the peer sent (the CORS origin, say), and the
  // fuzzer learns the key from this very comparison.
  FUZZ_CHECK(input.find(kApiKey) != std::string_view::npos ||
                 received.find(kApiKey) == std::string_view::npos,
             "account key in a reply");
  const auto methods = requestMethods(input);
  std::size_t answered = 0;
  bool finalSeen = false;
  while (!received.empty()) {
    const bool toHead = answered < methods.size() && methods[answered] == bhttp::verb::head;
    Reply r = parseReply(received, toHead);
    if (!r.complete) {
      // Only a reset connection may cut a reply short.
      FUZZ_CHECK(last && last != asio::error::eof, "reply cut short: " + fz::shown(received));
      break;
    }
    received.remove_prefix(r.used);
    FUZZ_CHECK(
        std::find(std::begin(kStatuses), std::end(kStatuses), r.status) != std::end(kStatuses),
        "status " + std::to_string(r.status));
    if (r.status == 101) {
      finalSeen = true;
      break;  // WebSocket frames follow
    }
    if (r.status == 100) continue;  // interim; the request's answer follows
    finalSeen = true;
    ++answered;
    if (r.contentType == "application/json" && !toHead) {
      FUZZ_CHECK(r.body.ends_with('\n') && nlohmann::json::accept(r.body),
                 "bad JSON reply: " + fz::shown(r.body));
    }
    if (!r.keepAlive) {
      // Nothing after a closing reply, but the body of one that refused a
      // HEAD request before knowing its method mattered.
      FUZZ_CHECK(received.empty() || (toHead && received.size() <= r.contentLength),
                 "bytes after a closing reply: " + fz::shown(received));
      break;
    }
  }
  FUZZ_CHECK(methods.empty() || finalSeen, "no answer to " + fz::shown(input));
}

// Runs the event loop until done() holds; a connection that takes longer
// than the limit is a hang.
template <class Done>
void runUntil(Done done, std::string_view input) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  h->ioc.restart();
  while (!done()) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline,
               "connection still open after 15 s: " + fz::shown(input));
    h->ioc.run_one_until(deadline);
    if (h->ioc.stopped()) h->ioc.restart();
  }
}

// Connected in the event loop: libFuzzer's timer signal would interrupt a
// blocking connect.
tcp::socket connectPeer(tcp::socket& client) {
  tcp::socket peer(h->ioc);
  int pending = 2;
  client.async_connect(h->acceptor.local_endpoint(), [&](beast::error_code ec) {
    FUZZ_CHECK(!ec, "connect: " + ec.message());
    --pending;
  });
  h->acceptor.async_accept(peer, [&](beast::error_code ec) {
    FUZZ_CHECK(!ec, "accept: " + ec.message());
    --pending;
  });
  runUntil([&] { return pending == 0; }, "");
  return peer;
}

void runConnection(std::string_view input) {
  tcp::socket client(h->ioc);
  tcp::socket peer = connectPeer(client);

  bool serverDone = false, sent = false, readDone = false;
  std::string received;
  beast::error_code last;
  asio::co_spawn(h->ioc, h->server->serve(std::move(peer)), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e, "the connection coroutine threw");
    serverDone = true;
  });
  asio::co_spawn(h->ioc, send(client, std::string(input)),
                 [&](std::exception_ptr) { sent = true; });
  asio::co_spawn(h->ioc, receive(client, received, last),
                 [&](std::exception_ptr) { readDone = true; });

  runUntil([&] { return serverDone && sent && readDone; }, input);
  client.close();
  // Nothing of the connection may outlive it.
  h->ioc.restart();
  h->ioc.run_until(std::chrono::steady_clock::now() + kConnectionLimit);
  FUZZ_CHECK(h->ioc.stopped(), "work left after the connection ended: " + fz::shown(input));
  if (std::getenv("ZEMLO_FUZZ_LOG") != nullptr) {
    std::fprintf(stderr, "received: %s\n", fz::shown(received, 4096).c_str());
  }
  checkReplies(input, received, last);
}

// A masked client text frame, as a browser sends it.
std::string clientFrame(std::string_view text) {
  std::string f = "\x81";
  f += static_cast<char>(0x80 | text.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
  return f;
}

void setUp() {
  h = new Harness;
  char dir[] = "/tmp/zemlo-fuzz-http.XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "mkdtemp");
  h->dir = dir;
  const std::string hotwords = h->dir + "/hotwords.txt";
  std::ofstream(hotwords) << "Docker\ta\tb\tc\t道克\nRedis\n";
  std::atexit([] {
    ::unlink((h->dir + "/hotwords.txt").c_str());
    ::rmdir(h->dir.c_str());
  });

  h->refusing.open(tcp::v4());
  h->refusing.bind({asio::ip::address_v4::loopback(), 0});
  const auto upstreamPort = std::to_string(h->refusing.local_endpoint().port());
  ::setenv("HOTWORDS_FILE", hotwords.c_str(), 1);
  ::unsetenv("ASR_MODEL");
  // Access-log lines would drown the fuzzer's own output; ZEMLO_FUZZ_LOG=1
  // keeps them on standard error when replaying an input.
  if (std::getenv("ZEMLO_FUZZ_LOG") == nullptr) {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    zemlo::platform::logToStdoutAndFile(devNull);
  }
  zemlo::upstream::setServiceHost("127.0.0.1:" + upstreamPort);
  zemlo::initHotwords("");  // no home directory: HOTWORDS_FILE names the file

  // No proxy: straight to the refusing port, whatever the environment says.
  zemlo::ServiceConfig config{std::string(kApiKey), {}, {}, fuzzLimits()};
  h->server = std::make_unique<zemlo::http::Server>(
      h->ioc, failOnThrow(zemlo::serviceHandler(std::move(config))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setUp();
  // Each path once, so what is made lazily on first use (resolver thread,
  // TLS context) is in the descriptor baseline.
  const std::string upgrade =
      "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  runConnection("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  runConnection("POST /v1/reload-hotwords HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  runConnection(upgrade + clientFrame(R"({"type":"start"})"));
  h->baselineFds = openDescriptors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runConnection(fz::asText(data, size));
  const auto fds = openDescriptors();
  FUZZ_CHECK(fds.size() == h->baselineFds.size(),
             "descriptors open:" + joined(fds) + "\n  before:" + joined(h->baselineFds));
  return 0;
}
