/*
 * Runs a TLS server on the loopback addresses that plays the cloud for tests: it answers HTTP
 * requests with prepared replies and hands WebSocket upgrades on the realtime path to a script.
 * One I/O thread does the socket work in coroutines; each script has a thread of its own, which
 * posts work to the I/O thread and waits on a Pending. Records, replies and settings sit in Cloud
 * under one mutex, and one condition variable wakes the waits. FakeCloud's calls change what later
 * requests meet or wait for what has been recorded.
 */
#include "standin/fake_cloud.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/async/aliases.h"
#include "platform/text/text.h"
#include "standin/latency.h"
#include "standin/ports.h"

namespace zemlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;
using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

namespace {

using platform::noThrow;
// Bounds the close handshake the stand-in starts, and its WebSocket accept.
constexpr std::chrono::seconds kCloseHandshakeLimit{3};
// Room for the base64 of a 100 MB upload (bench/transcribe_sync.sh).
constexpr std::uint64_t kBodyLimit = 256u << 20;

// Header names compare without regard to case. An absent header and one with an empty value both
// give an empty string; hasName tells them apart.
std::string firstValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

bool hasName(const HeaderList& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (beast::iequals(entry.first, name)) return true;
  }
  return false;
}

HeaderList headersOf(const Request& req) {
  HeaderList out;
  for (const auto& field : req) out.emplace_back(field.name_string(), field.value());
  return out;
}

std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Query decoding: "+" is a space, a bad escape stays as it is.
std::string queryDecode(std::string_view text) {
  // For example, "a%2Fb+c%4" becomes "a/b c%4": the last escape lacks its second digit, so its
  // characters are copied one by one.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool escape = text[i] == '%' && i + 2 < text.size() && platform::hexValue(text[i + 1]) >= 0 &&
                  platform::hexValue(text[i + 2]) >= 0;
    if (escape) {
      out.push_back(static_cast<char>(platform::hexValue(text[i + 1]) * 16 + platform::hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    std::string_view name = pair.substr(0, pair.find('='));
    // Names are decoded before the comparison, and the first match wins: "?model=a&model=b" gives
    // "a". A bare "model" with no "=" gives an empty string.
    if (queryDecode(name) == key) {
      return name.size() < pair.size() ? queryDecode(pair.substr(name.size() + 1)) : "";
    }
  }
  return {};
}

HandshakeRecord handshakeOf(const Request& req) {
  HandshakeRecord h;
  h.target = std::string(req.target());
  h.model = queryValue(h.target, "model");
  h.headers = headersOf(req);
  h.authorization = firstValue(h.headers, "Authorization");
  h.openAiBeta = firstValue(h.headers, "OpenAI-Beta");
  return h;
}

http::response<http::string_body> makeResponse(const HttpReply& reply, bool keepAlive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply.status));
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

HttpReply notFound() {
  HttpReply r(404, "404 page not found\n");
  r.contentType = "text/plain";
  return r;
}

// Ends the TCP connection without a TLS close alert, so the client sees it break off. Errors are
// ignored because the peer may have gone already.
void closeSocket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep, error_code& ec) {
  acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Leaves the acceptor closed after a failure: listen() can then open it again for another
  // attempt, and start() takes an open main6 as the sign that ::1 is served.
  if (ec) acceptor.close();
}

const asio::ip::address kLoopback4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kLoopback6 = asio::ip::make_address("::1");

}  // namespace

namespace detail {

// One accepted TLS connection; HTTP requests and the WebSocket share it.
struct Conn {
  // Members are initialised in the order they are declared, so clientPort is read from the socket
  // before ws takes it over. Declaring ws earlier would ask a moved-from socket for its peer.
  Conn(tcp::socket socket, ssl::context& tls, std::size_t n)
      : number(n), clientPort(remotePort(socket)), ws(std::move(socket), tls) {}
  static std::uint16_t remotePort(const tcp::socket& socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return ec ? 0 : peer.port();
  }
  ssl::stream<tcp::socket>& tls() { return ws.next_layer(); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws); }

  const std::size_t number;
  const std::uint16_t clientPort;
  WsStream ws;
  // Holds bytes read past the end of one request until the next read takes them, so it must live
  // as long as the connection.
  beast::flat_buffer buffer;
};

// The outcome of one operation a script asked the I/O thread for; guarded
// by Cloud::mu.
struct Pending {
  bool done = false;
  bool ok = false;
};

// One queued write. Text and binary use data, the two closes use close, and after matters to
// kCarelessClose alone. enqueue fills in pending, so callers leave it null.
struct OutOp {
  enum class Kind { kText, kBinary, kClose, kCarelessClose };
  Kind kind = Kind::kText;
  std::string data;
  CloseFrame close;
  std::shared_ptr<Pending> pending;
  RealtimePeer::AfterClose after = RealtimePeer::AfterClose::kKeepOpen;
};

struct ScriptThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// What guards a field depends on who uses it: mu covers what test threads share with the I/O
// thread, idleConns and scriptThreads belong to the I/O thread while it runs, and the ports are
// written before that thread starts and only read afterwards.
struct Cloud {
  Cloud(const TestCert& cert, FakeCloudOptions opts);

  void start();
  void stop();
  void listen();
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  asio::awaitable<void> acceptSilent();
  asio::awaitable<void> serve(tcp::socket socket, std::size_t number);
  asio::awaitable<bool> serveRequest(Conn& conn, const Request& req);
  asio::awaitable<void> serveUpgrade(std::shared_ptr<Conn> conn, const Request& req);
  asio::awaitable<void> refuse(Conn& conn, int status, const std::string& body);
  void startScript(const std::shared_ptr<Session>& session, RealtimeScript script);

  // Waits until pred holds or the stand-in stops; pred runs under mu.
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return stopping || pred(); });
    // The predicate is tested again, so a wait cut short by stop() still reports whether the
    // condition holds. It must not lock mu, which is held here already.
    return pred();
  }
  void complete(Pending& pending, bool ok);
  void setIdle(Conn* conn, bool idle);

  ssl::context tls{ssl::context::tls_server};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  RealtimeScript script;
  std::optional<std::pair<int, std::string>> refusal;
  std::size_t upgradesToDrop = 0;
  std::size_t idleCount = 0;  // idleConns.size(), for other threads
  std::vector<RealtimeSession> sessions;
  std::vector<RequestRecord> requests;
  std::map<std::string, HttpReply, std::less<>> replies;
  std::map<std::string, Responder, std::less<>> responders;
  std::size_t silentCount = 0;
  std::size_t acceptedCount = 0;
  std::size_t resumedCount = 0;
  // I/O thread only: connections between two requests, owned by the
  // coroutines that serve them.
  std::set<Conn*> idleConns;
  const FakeCloudOptions options;
  std::vector<ScriptThread> scriptThreads;  // touched by the I/O thread only, until it ends

  // Declared after the state above: handlers it destroys may still use it.
  asio::io_context ioc;
  tcp::acceptor main4{ioc};
  tcp::acceptor main6{ioc};
  tcp::acceptor silent{ioc};
  std::uint16_t port = 0;
  std::optional<LatencyRelay> relay;  // in front of main4 when a round trip is set
  std::uint16_t silentPort = 0;
  std::thread ioThread;
};

// A realtime session after the upgrade. Socket work happens on the I/O
// thread; the script thread only posts to it and waits.
struct Session : std::enable_shared_from_this<Session> {
  Session(Cloud& c, std::size_t i, std::shared_ptr<Conn> connection, HandshakeRecord h)
      : cloud(c), index(i), conn(std::move(connection)), handshake(std::move(h)), resume(c.ioc) {}

  WsStream& ws() { return conn->ws; }
  // Looked up by index each time, since a later session can make the vector move its elements; a
  // kept reference would then dangle.
  RealtimeSession& record() { return cloud.sessions[index]; }  // under cloud.mu

  asio::awaitable<void> readLoop();
  void deliver(WsMessage message);
  void finish(const error_code& ec, bool gotCloseFrame);
  void writeNext();
  void completeFront(const error_code& ec);
  void setReading(bool on);
  void drop();
  void writeCarelessClose(const OutOp& op);

  // Any thread:
  std::shared_ptr<Pending> enqueue(OutOp op);
  std::shared_ptr<Pending> runOnIo(std::function<void(Session&)> work);
  bool awaitPending(const Pending& pending, std::chrono::milliseconds timeout);

  Cloud& cloud;
  const std::size_t index;
  std::shared_ptr<Conn> conn;
  const HandshakeRecord handshake;
  // I/O thread only:
  std::deque<OutOp> outbox;
  bool writing = false;
  bool readingPaused = false;
  asio::steady_timer resume;
  // Guarded by cloud.mu:
  std::deque<WsMessage> inbox;
};

Cloud::Cloud(const TestCert& cert, FakeCloudOptions opts) : options(opts) {
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3);
  tls.use_certificate_chain(asio::buffer(cert.certPem));
  tls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
}

// 127.0.0.1 and ::1 on one port, so "localhost" reaches the stand-in
// whichever address a client tries first.
// A given port is taken on 127.0.0.1, and on ::1 only when free there too.
void Cloud::listen() {
  // With a round trip set, main4 takes an arbitrary port and the relay takes the requested one, so
  // clients that use port() pass through the delay.
  if (options.roundTrip.count() > 0) {
    error_code ec;
    listenOn(main4, tcp::endpoint(kLoopback4, 0), ec);
    if (ec) throw std::runtime_error("fake cloud: listen on 127.0.0.1: " + ec.message());
    relay.emplace(ioc, main4.local_endpoint().port(), options.roundTrip);
    relay->start(options.port);
    port = relay->port();
    return;
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    error_code ec;
    listenOn(main4, tcp::endpoint(kLoopback4, options.port), ec);
    if (ec) {
      throw std::runtime_error("fake cloud: listen on 127.0.0.1:" + std::to_string(options.port) +
                               ": " + ec.message());
    }
    port = main4.local_endpoint().port();
    if (!hasIpv6Loopback()) return;
    listenOn(main6, tcp::endpoint(kLoopback6, port), ec);
    if (!ec || options.port != 0) return;
    main4.close();
  }
  throw std::runtime_error("fake cloud: no port free on both 127.0.0.1 and ::1");
}

void Cloud::start() {
  listen();
  error_code ec;
  listenOn(silent, tcp::endpoint(kLoopback4, 0), ec);
  if (ec) throw std::runtime_error("fake cloud: listen on 127.0.0.1: " + ec.message());
  silentPort = silent.local_endpoint().port();
  asio::co_spawn(ioc, acceptLoop(main4), asio::detached);
  if (main6.is_open()) asio::co_spawn(ioc, acceptLoop(main6), asio::detached);
  asio::co_spawn(ioc, acceptSilent(), asio::detached);
  // Started last: the ports are then fixed before another thread can see them, and a listen
  // failure above throws while there is no thread to join.
  ioThread = std::thread([this] { ioc.run(); });
}

void Cloud::stop() {
  {
    std::lock_guard lock(mu);
    // Set under mu, so a waiter cannot test the flag, miss the notification and then sleep out its
    // timeout.
    stopping = true;
  }
  cv.notify_all();
  // Abandons the operations in flight, so their Pending results may never be completed. Scripts
  // waiting on them return because of stopping, which is why the flag goes first and the joins
  // come last.
  ioc.stop();
  if (ioThread.joinable()) ioThread.join();
  // The I/O thread is gone, so nothing adds to scriptThreads any more.
  for (auto& t : scriptThreads) t.thread.join();
}

void Cloud::complete(Pending& pending, bool ok) {
  {
    std::lock_guard lock(mu);
    pending.done = true;
    pending.ok = ok;
  }
  cv.notify_all();
}

asio::awaitable<void> Cloud::acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(noThrow);
    if (ec) co_return;
    // A reply's head and body leave as separate TLS records; without this
    // the second waits for the client's delayed acknowledgement (~40 ms).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::size_t number = 0;
    {
      std::lock_guard lock(mu);
      number = ++acceptedCount;
    }
    asio::co_spawn(ioc, serve(std::move(socket), number), asio::detached);
  }
}

// Lets TCP connect but leaves the client's TLS handshake without an answer, so the client gets on
// only through its own timeout.
asio::awaitable<void> Cloud::acceptSilent() {
  for (;;) {
    auto [ec, socket] = co_await silent.async_accept(noThrow);
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      ++silentCount;
    }
    cv.notify_all();
    // Reads and drops the client's bytes until it leaves; never answers.
    asio::co_spawn(
        ioc,
        [s = std::move(socket)]() mutable -> asio::awaitable<void> {
          char scratch[1024];
          for (;;) {
            auto [e, n] = co_await s.async_read_some(asio::buffer(scratch), noThrow);
            if (e) co_return;
          }
        },
        asio::detached);
  }
}

void Cloud::setIdle(Conn* conn, bool idle) {
  if (idle)
    idleConns.insert(conn);
  else
    idleConns.erase(conn);
  {
    std::lock_guard lock(mu);
    idleCount = idleConns.size();
  }
  cv.notify_all();
}

asio::awaitable<void> Cloud::serve(tcp::socket socket, std::size_t number) {
  auto conn = std::make_shared<Conn>(std::move(socket), tls, number);
  auto [hec] = co_await conn->tls().async_handshake(ssl::stream_base::server, noThrow);
  if (hec) co_return;
  if (SSL_session_reused(conn->tls().native_handle()) == 1) {
    std::lock_guard lock(mu);
    ++resumedCount;
  }
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(kBodyLimit);
    // Idle lasts until a whole request has been read. The two calls bracket the read, so the raw
    // pointer leaves idleConns before conn can go away. When closeIdleConnections closes the
    // socket, the read fails and the loop ends.
    setIdle(conn.get(), true);
    auto [ec, n] = co_await http::async_read(conn->tls(), conn->buffer, parser, noThrow);
    setIdle(conn.get(), false);
    if (ec) co_return;
    Request req = parser.release();
    // Only a real upgrade on this path becomes a session; a plain request to it goes to
    // serveRequest. After an upgrade the connection does not return to HTTP.
    if (pathOf(req.target()) == kRealtimePath && websocket::is_upgrade(req)) {
      co_await serveUpgrade(conn, req);
      co_return;
    }
    bool served = co_await serveRequest(*conn, req);
    if (!served) co_return;
  }
}

// Returns whether the connection can carry another request. A responder takes precedence over a
// fixed reply for the same path, and a path with neither gets the 404. What a reply asks for is
// applied in order: delay, drop, cut body, no reply.
asio::awaitable<bool> Cloud::serveRequest(Conn& conn, const Request& req) {
  HttpReply reply = notFound();
  Responder responder;
  {
    std::lock_guard lock(mu);
    if (auto r = responders.find(pathOf(req.target())); r != responders.end()) {
      responder = r->second;
    } else if (auto it = replies.find(pathOf(req.target())); it != replies.end()) {
      reply = it->second;
    }
  }
  RequestRecord record{std::string(req.method_string()), std::string(req.target()), headersOf(req),
                       req.body()};
  // Outside the lock, so a responder may use the stand-in's own calls.
  if (responder) reply = responder(record);
  {
    std::lock_guard lock(mu);
    // Recorded before the delay and the reply, so waitForRequests can return while the client is
    // still waiting. With keepHistory off nothing is recorded, and a wait for one or more requests
    // runs into its timeout.
    if (options.keepHistory) requests.push_back(std::move(record));
  }
  cv.notify_all();
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(ioc, reply.delay);
    co_await timer.async_wait(noThrow);
  }
  if (reply.dropConnection) {
    closeSocket(conn.socket());
    co_return false;
  }
  if (reply.cutBody) {
    std::ostringstream wire;
    wire << makeResponse(reply, false);
    std::string cut = wire.str();
    // Content-Length still states the full size, so the client can tell that bytes are missing. Of
    // a 5-byte body, (5 + 1) / 2 = 3 bytes are cut and 2 are sent.
    cut.resize(cut.size() - (reply.body.size() + 1) / 2);
    co_await asio::async_write(conn.tls(), asio::buffer(cut), noThrow);
    closeSocket(conn.socket());
    co_return false;
  }
  if (reply.neverReply) {
    char scratch[1024];
    for (;;) {
      auto [ec, n] = co_await conn.tls().async_read_some(asio::buffer(scratch), noThrow);
      if (ec) co_return false;
    }
  }
  auto res = makeResponse(reply, req.keep_alive() && !reply.closeConnection);
  auto [ec, n] = co_await http::async_write(conn.tls(), res, noThrow);
  if (ec) co_return false;
  if (res.keep_alive()) co_return true;
  co_await conn.tls().async_shutdown(noThrow);
  co_return false;
}

asio::awaitable<void> Cloud::refuse(Conn& conn, int status, const std::string& body) {
  auto res = makeResponse(HttpReply(status, body), false);
  co_await http::async_write(conn.tls(), res, noThrow);
  co_await conn.tls().async_shutdown(noThrow);
}

asio::awaitable<void> Cloud::serveUpgrade(std::shared_ptr<Conn> conn, const Request& req) {
  std::size_t index = 0;
  std::optional<std::pair<int, std::string>> refusing;
  bool dropping = false;
  RealtimeScript sessionScript;
  {
    std::lock_guard lock(mu);
    // Each upgrade attempt takes an index, dropped and refused ones included, so an index counts
    // attempts and not accepted sessions.
    index = sessions.size();
    auto& record = sessions.emplace_back();
    record.handshake = handshakeOf(req);
    record.connection = conn->number;
    record.clientPort = conn->clientPort;
    if (upgradesToDrop > 0) {
      --upgradesToDrop;
      record.dropped = true;
      record.ended = true;
    }
    dropping = record.dropped;
    refusing = refusal;
    sessionScript = script;
    // A dropped upgrade gets no answer, so the refusal status is recorded only when the refusal is
    // going to be sent.
    if (refusing && !dropping) {
      sessions.back().refusedStatus = refusing->first;
      sessions.back().ended = true;
    }
  }
  cv.notify_all();
  if (dropping) {
    closeSocket(conn->socket());
    co_return;
  }
  if (refusing) {
    co_await refuse(*conn, refusing->first, refusing->second);
    co_return;
  }
  // The limit covers the handshakes alone. With no idle timeout and no keep-alive pings, Beast
  // leaves a quiet session open for as long as the script wants it.
  websocket::stream_base::timeout limits{kCloseHandshakeLimit, websocket::stream_base::none(),
                                         false};
  conn->ws.set_option(limits);
  auto session = std::make_shared<Session>(*this, index, conn, handshakeOf(req));
  // serve has already read the request, so it is passed in; otherwise Beast would wait for a
  // second one. The script starts only after this has succeeded, when the session can be written
  // to.
  auto [ec] = co_await conn->ws.async_accept(req, noThrow);
  if (ec) {
    session->finish(ec, false);
    co_return;
  }
  startScript(session, std::move(sessionScript));
  co_await session->readLoop();
}

void Cloud::startScript(const std::shared_ptr<Session>& session, RealtimeScript s) {
  if (!s) return;
  // Threads of scripts that returned are joined here, so a long-running
  // stand-in does not keep one per session it ever served.
  std::erase_if(scriptThreads, [](ScriptThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([session, s = std::move(s), done] {
    struct MarkDone {
      std::atomic<bool>& flag;
      // Runs last in the thread's body, since markDone is declared first: by then peer is gone and
      // any scriptError has been stored, whichever way the script ended.
      ~MarkDone() { flag = true; }
    } markDone{*done};
    RealtimePeer peer(session);
    std::string error;
    // An exception that left the thread function would end the whole process, so a failing script
    // is turned into a recorded error.
    try {
      s(peer);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown exception";
    }
    if (error.empty()) return;
    std::lock_guard lock(session->cloud.mu);
    session->record().scriptError = error;
  });
  scriptThreads.push_back(ScriptThread{std::move(thread), std::move(done)});
}

asio::awaitable<void> Session::readLoop() {
  beast::flat_buffer buffer;
  for (;;) {
    // A pause takes hold between reads; a read already in flight still delivers its message. The
    // flag is tested again after the wait, because a new pause also ends the old wait by resetting
    // the timer.
    if (readingPaused) {
      co_await resume.async_wait(noThrow);
      continue;
    }
    auto [ec, n] = co_await ws().async_read(buffer, noThrow);
    if (ec) {
      finish(ec, ec == websocket::error::closed);
      co_return;
    }
    deliver(WsMessage{ws().got_binary(), beast::buffers_to_string(buffer.data())});
    buffer.consume(buffer.size());
  }
}

void Session::deliver(WsMessage message) {
  {
    std::lock_guard lock(cloud.mu);
    // This is the history tests look at, while receive() empties inbox, so with keepHistory on a
    // message is stored twice.
    if (cloud.options.keepHistory) record().messages.push_back(message);
    inbox.push_back(std::move(message));
  }
  cloud.cv.notify_all();
}

// Called once per way the connection can end; the first one wins.
void Session::finish(const error_code& ec, bool gotCloseFrame) {
  {
    std::lock_guard lock(cloud.mu);
    auto& rec = record();
    // The client's frame may come with a later call than the one that ended the session, so it is
    // filled in even when ended is set. endError keeps the first cause.
    if (gotCloseFrame && !rec.clientClose) {
      const auto& frame = ws().reason();
      rec.clientClose =
          CloseFrame{frame.code, std::string(frame.reason.data(), frame.reason.size())};
    }
    if (!rec.ended) rec.endError = ec ? ec.message() : "closed";
    rec.ended = true;
  }
  cloud.cv.notify_all();
}

// Beast allows one write at a time, so the outbox holds the rest, and writing tells enqueue
// whether a chain is under way. The front entry stays queued until completeFront because the write
// uses its data in place; appending to a deque leaves references to its elements valid.
void Session::writeNext() {
  if (outbox.empty()) {
    writing = false;
    return;
  }
  writing = true;
  OutOp& op = outbox.front();
  auto done = [self = shared_from_this()](error_code ec, auto&&...) { self->completeFront(ec); };
  if (op.kind == OutOp::Kind::kCarelessClose) return writeCarelessClose(op);
  if (op.kind == OutOp::Kind::kClose) {
    websocket::close_reason reason;
    reason.code = static_cast<std::uint16_t>(op.close.code);
    // A close frame carries at most 125 bytes, two of them the code, so a reason longer than 123
    // bytes is cut.
    reason.reason = op.close.reason.substr(0, reason.reason.max_size());
    ws().async_close(reason, done);
    return;
  }
  ws().binary(op.kind == OutOp::Kind::kBinary);
  ws().async_write(asio::buffer(op.data), done);
}

void Session::completeFront(const error_code& ec) {
  OutOp op = std::move(outbox.front());
  outbox.pop_front();
  // A close that succeeded has read the client's close frame.
  if (op.kind == OutOp::Kind::kClose) finish(ec, !ec);
  // Comes after finish, so a script woken by a completed close already finds the session marked as
  // ended.
  cloud.complete(*op.pending, !ec);
  writeNext();
}

// Written past Beast, which would wait for the client's echo.
void Session::writeCarelessClose(const OutOp& op) {
  auto code = static_cast<std::uint16_t>(op.close.code);
  // 0x88 marks a final close frame and 0x02 its payload length; the code follows, high byte first,
  // so 1000 goes out as 03 E8. The shared string keeps the bytes in place until the write ends.
  auto frame = std::make_shared<std::string>(
      std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  asio::async_write(
      conn->tls(), asio::buffer(*frame),
      [self = shared_from_this(), frame, after = op.after](error_code ec, std::size_t) {
        using After = RealtimePeer::AfterClose;
        if (after == After::kResetTcp) {
          error_code ignored;
          // With a linger time of zero, close sends a TCP reset instead of the normal end.
          self->conn->socket().set_option(asio::socket_base::linger(true, 0), ignored);
          self->conn->socket().close(ignored);
          self->finish(asio::error::connection_reset, false);
        } else if (after == After::kDropTls) {
          self->drop();
        }
        self->completeFront(ec);
      });
}

void Session::setReading(bool on) {
  // Pausing gives the timer an expiry that never comes, so readLoop sleeps until the cancel here
  // wakes it.
  readingPaused = !on;
  if (on) {
    resume.cancel();
  } else {
    resume.expires_at(asio::steady_timer::time_point::max());
  }
}

void Session::drop() {
  closeSocket(conn->socket());
  // Called before the read loop can report its own failure, so endError says connection_aborted
  // unless the session had ended already.
  finish(asio::error::connection_aborted, false);
  setReading(true);  // lets a paused read loop see the closed socket and end
}

std::shared_ptr<Pending> Session::enqueue(OutOp op) {
  auto pending = std::make_shared<Pending>();
  op.pending = pending;
  // The outbox belongs to the I/O thread, so the op travels there by post. If a write is under
  // way, completeFront gets to the op later; otherwise the chain is started here.
  asio::post(cloud.ioc, [self = shared_from_this(), op = std::move(op)]() mutable {
    self->outbox.push_back(std::move(op));
    if (!self->writing) self->writeNext();
  });
  return pending;
}

// Reports success as soon as work has returned; unlike enqueue it does not wait behind queued
// writes.
std::shared_ptr<Pending> Session::runOnIo(std::function<void(Session&)> work) {
  auto pending = std::make_shared<Pending>();
  asio::post(cloud.ioc, [self = shared_from_this(), pending, work = std::move(work)] {
    work(*self);
    self->cloud.complete(*pending, true);
  });
  return pending;
}

// A timeout only ends the wait: the operation stays queued and may still happen. ok is read after
// the lock is released, but only once done was seen, when nothing writes to it any more.
bool Session::awaitPending(const Pending& pending, std::chrono::milliseconds timeout) {
  return cloud.waitUntil(timeout, [&] { return pending.done; }) && pending.ok;
}

}  // namespace detail

// --- records -------------------------------------------------------------

std::string HandshakeRecord::header(std::string_view name) const {
  return firstValue(headers, name);
}
bool HandshakeRecord::hasHeader(std::string_view name) const {
  return hasName(headers, name);
}
std::string RequestRecord::header(std::string_view name) const {
  return firstValue(headers, name);
}
bool RequestRecord::hasHeader(std::string_view name) const {
  return hasName(headers, name);
}

TestCert cloudCert(const TestCa& ca, KeyType keyType) {
  return ca.issue({"localhost", kCloudName}, {"127.0.0.1", "::1"}, keyType);
}

// --- RealtimePeer --------------------------------------------------------

RealtimePeer::RealtimePeer(std::shared_ptr<detail::Session> session)
    : session_(std::move(session)) {}

const HandshakeRecord& RealtimePeer::handshake() const {
  return session_->handshake;
}

bool RealtimePeer::sendText(std::string text, std::chrono::milliseconds timeout) {
  auto pending = session_->enqueue({detail::OutOp::Kind::kText, std::move(text), {}, nullptr});
  return session_->awaitPending(*pending, timeout);
}

bool RealtimePeer::sendBinary(std::string data, std::chrono::milliseconds timeout) {
  auto pending = session_->enqueue({detail::OutOp::Kind::kBinary, std::move(data), {}, nullptr});
  return session_->awaitPending(*pending, timeout);
}

Received RealtimePeer::receive(std::chrono::milliseconds timeout) {
  auto& s = *session_;
  std::unique_lock lock(s.cloud.mu);
  // Takes the lock itself rather than calling waitUntil, so the message is removed under the same
  // lock that found it. Queued messages come out before the end is reported; on a timeout kind
  // keeps its default.
  s.cloud.cv.wait_for(lock, timeout,
                      [&] { return s.cloud.stopping || !s.inbox.empty() || s.record().ended; });
  Received out;
  if (!s.inbox.empty()) {
    out.kind = Received::Kind::kMessage;
    out.message = std::move(s.inbox.front());
    s.inbox.pop_front();
  } else if (s.cloud.stopping || s.record().ended) {
    out.kind = Received::Kind::kClosed;
    out.closeFrame = s.record().clientClose;
  }
  return out;
}

bool RealtimePeer::closeWith(int code, std::string reason, std::chrono::milliseconds timeout) {
  // One deadline spans both waits: with a 3000 ms timeout, a close that takes 1200 ms leaves 1800
  // ms for the client's frame. The result is true only when that frame was recorded.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& s = *session_;
  auto pending = s.enqueue({detail::OutOp::Kind::kClose, {}, {code, std::move(reason)}, nullptr});
  s.awaitPending(*pending, timeout);
  // With a read in flight Beast hands the client's frame to the read, which
  // may end after the close itself.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return s.cloud.waitUntil(std::max(left, std::chrono::milliseconds(0)),
                           [&] { return s.record().ended && s.record().clientClose.has_value(); });
}

void RealtimePeer::closeCarelessly(int code, AfterClose after) {
  // Goes before the frame, so readLoop starts no new read after it. The other two endings close
  // the socket themselves.
  if (after == AfterClose::kKeepOpen) pauseReading();
  detail::OutOp op{detail::OutOp::Kind::kCarelessClose, {}, {code, {}}, nullptr, after};
  auto pending = session_->enqueue(std::move(op));
  session_->awaitPending(*pending, kWaitLimit);
}

void RealtimePeer::dropTcp() {
  auto pending = session_->runOnIo([](detail::Session& s) { s.drop(); });
  session_->awaitPending(*pending, kWaitLimit);
}

// Sends nothing and waits for the session to end; true when it did in time. Messages that arrive
// meanwhile still go to the inbox.
bool RealtimePeer::silent(std::chrono::milliseconds timeout) {
  auto& s = *session_;
  return s.cloud.waitUntil(timeout, [&] { return s.record().ended; });
}

void RealtimePeer::pauseReading() {
  auto pending = session_->runOnIo([](detail::Session& s) { s.setReading(false); });
  session_->awaitPending(*pending, kWaitLimit);
}

void RealtimePeer::resumeReading() {
  auto pending = session_->runOnIo([](detail::Session& s) { s.setReading(true); });
  session_->awaitPending(*pending, kWaitLimit);
}

void RealtimePeer::stopReading(std::chrono::milliseconds duration) {
  pauseReading();
  // The predicate never holds, so this sleeps for the duration, yet stop() can cut it short.
  session_->cloud.waitUntil(duration, [] { return false; });
  resumeReading();
}

bool RealtimePeer::ended() const {
  std::lock_guard lock(session_->cloud.mu);
  return session_->record().ended;
}

// --- FakeCloud -----------------------------------------------------------

FakeCloud::FakeCloud(const TestCert& cert, FakeCloudOptions options)
    : impl_(std::make_unique<detail::Cloud>(cert, options)) {
  impl_->start();
}

FakeCloud::~FakeCloud() {
  // Must finish before impl_ is destroyed: destroying a thread that has not been joined would end
  // the process.
  impl_->stop();
}

std::uint16_t FakeCloud::port() const {
  return impl_->port;
}
std::string FakeCloud::host() const {
  return "127.0.0.1:" + std::to_string(port());
}
std::string FakeCloud::hostByName() const {
  return "localhost:" + std::to_string(port());
}
std::uint16_t FakeCloud::silentPort() const {
  return impl_->silentPort;
}
std::string FakeCloud::silentHost() const {
  return "127.0.0.1:" + std::to_string(silentPort());
}

std::size_t FakeCloud::acceptedConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acceptedCount;
}

std::size_t FakeCloud::resumedSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumedCount;
}

void FakeCloud::closeIdleConnections() {
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    // Closing only makes the pending reads fail; serve removes each connection from the set later,
    // on this same thread, so the set does not change during the loop.
    for (auto* conn : impl_->idleConns) closeSocket(conn->socket());
    done.set_value();
  });
  done.get_future().wait_for(kWaitLimit);
}

std::size_t FakeCloud::silentConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->silentCount;
}

void FakeCloud::setRealtimeScript(RealtimeScript script) {
  std::lock_guard lock(impl_->mu);
  // Affects upgrades that come later; sessions already running keep the copy they started with.
  impl_->script = std::move(script);
}

void FakeCloud::refuseRealtime(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal.emplace(status, std::move(body));
}

void FakeCloud::dropUpgrades(std::size_t count) {
  std::lock_guard lock(impl_->mu);
  // Replaces the remaining count instead of adding to it. Each dropped upgrade uses one up, ahead
  // of a refusal.
  impl_->upgradesToDrop = count;
}

bool FakeCloud::waitForIdleConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  // Waits for exactly this count, so it can also wait for connections to go away; zero waits until
  // none is idle.
  return impl_->waitUntil(timeout, [&] { return impl_->idleCount == count; });
}

void FakeCloud::acceptRealtime() {
  std::lock_guard lock(impl_->mu);
  impl_->refusal.reset();
}

std::vector<RealtimeSession> FakeCloud::realtimeSessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

RealtimeSession FakeCloud::realtimeSession(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  // at() throws std::out_of_range for an index with no session yet. The result is a copy, which
  // later events do not change.
  return impl_->sessions.at(index);
}

bool FakeCloud::waitForRealtimeSessions(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  return impl_->waitUntil(timeout, [&] { return impl_->sessions.size() >= count; });
}

bool FakeCloud::waitForMessages(std::size_t index, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  auto& c = *impl_;
  auto reached = [&] {
    return index < c.sessions.size() && c.sessions[index].messages.size() >= count;
  };
  // The end of the session also ends the wait, so a client that leaves early does not cost the
  // full timeout. reached() is then tested again, under a new lock, to tell the two outcomes
  // apart.
  c.waitUntil(timeout,
              [&] { return reached() || (index < c.sessions.size() && c.sessions[index].ended); });
  std::lock_guard lock(c.mu);
  return reached();
}

bool FakeCloud::waitForSessionEnd(std::size_t index, std::chrono::milliseconds timeout) const {
  auto& c = *impl_;
  // Refused and dropped upgrades are marked as ended at once, so they satisfy this too.
  return c.waitUntil(timeout, [&] { return index < c.sessions.size() && c.sessions[index].ended; });
}

void FakeCloud::setReply(std::string_view path, HttpReply reply) {
  std::lock_guard lock(impl_->mu);
  // A second call for the same path replaces the first. serveRequest looks paths up without their
  // query, so a path given with "?" here would never match.
  impl_->replies.insert_or_assign(std::string(path), std::move(reply));
}

void FakeCloud::setResponder(std::string_view path, Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responders.insert_or_assign(std::string(path), std::move(responder));
}

std::vector<RequestRecord> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeCloud::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitUntil(timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace zemlo::test
