/*
 * Exercises the HTTP server over real loopback sockets. LiveServer runs an event loop on its own
 * thread, Client sends raw bytes with blocking calls, and small coroutine handlers such as echo
 * and WatchProbe report in the reply what the server passed to them. This covers framing,
 * keep-alive, draining, closing, hijacking and peer watching as a client sees them. The linger
 * test drives the event loop by hand to fix the timing, and the last test calls parseTarget
 * without a server.
 */
#include "platform/net/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>

#include "standin/wait.h"

namespace zemlo::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::awaitable;

// A server on an ephemeral loopback port, run by its own thread.
class LiveServer {
 public:
  explicit LiveServer(Handler handler) : server_(ioc_, std::move(handler)) {
    // Port 0 lets the system pick a free port. A value returned by listen is an error.
    EXPECT_FALSE(server_.listen({asio::ip::address_v4::loopback(), 0}).has_value());
    server_.start();
    // The port is read before the thread starts, so port() needs no lock.
    port_ = server_.localEndpoints().at(0).port();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LiveServer() {
    // The loop has to be stopped first: the server keeps waiting for connections, so run() would
    // not return and the join would hang.
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  // Declared before server_, which is built on it and must be destroyed before it.
  asio::io_context ioc_{1};
  Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A blocking client whose reads give up after five seconds.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // A reply to HEAD announces a length but carries no body. Without the skip the parser would
    // wait for bytes that do not come.
    parser.skip(head);
    // Bytes read past this response stay in buffer_ for the next call, so pipelined replies are
    // not lost. The parser is new for each message.
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Everything until the server closes (or the read time-out).
  std::string readToEnd() {
    boost::beast::error_code ec;
    // Starts with what an earlier read() fetched but did not use.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    // End of stream counts as clean; a reset or another error does not.
    closedCleanly_ = ec == asio::error::eof;
    return out;
  }
  bool closedCleanly() const { return closedCleanly_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool closedCleanly_ = false;
};

// Echoes method, path, query and body length; reads the body only when asked.
awaitable<void> echo(ResponseWriter& w, Request& r) {
  // The question mark is written even when the query is empty, hence texts such as "GET /b ?".
  std::string text = std::string(r.method()) + " " + r.path + " ?" + r.rawQuery;
  // Leaving the body unread by default lets other tests see what the server does with the leftover
  // bytes.
  if (r.header("X-Read-Body") == "yes") {
    auto body = co_await r.readAll(1 << 20);
    text += body.ok() ? " body=" + *body : " error=" + body.error().text();
  }
  w.header().set("Content-Type", "text/plain");
  w.write(text);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  LiveServer server(echo);
  Client c(server.port());
  // Both requests go out in one write, so the second is already waiting while the first is served.
  // The POST has no length header and thus no body.
  c.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b%20c HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = c.read();
  auto second = c.read();
  EXPECT_EQ(first.body(), "GET /a ?x=1");
  EXPECT_EQ(second.body(), "POST /b c ?");
  EXPECT_TRUE(second.keep_alive());
}

TEST(HttpServer, BodiesAreReadAsTheyArriveWhateverTheFraming) {
  struct Case {
    std::string name, request, want;
  };
  const std::string hdr = "POST /u HTTP/1.1\r\nHost: h\r\nX-Read-Body: yes\r\n";
  // The chunked row splits the same five bytes into "hel" and "lo", ended by the zero chunk; the
  // handler must not notice the difference.
  const Case cases[] = {
      {"length", hdr + "Content-Length: 5\r\n\r\nhello", "POST /u ? body=hello"},
      {"chunked", hdr + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "POST /u ? body=hello"},
      {"empty", hdr + "Content-Length: 0\r\n\r\n", "POST /u ? body="},
  };
  for (const auto& c : cases) {
    LiveServer server(echo);
    Client client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.read().body(), c.want) << c.name;
  }
}

TEST(HttpServer, AnswersExpectContinueWhenTheHandlerReads) {
  LiveServer server(echo);
  Client c(server.port());
  c.send("POST /u HTTP/1.1\r\nHost: h\r\nX-Read-Body: yes\r\nExpect: 100-continue\r\n"
         "Content-Length: 3\r\n\r\n");
  // The body is held back until the interim 100 has arrived. That reply has no body, so read()
  // returns it as a message of its own and the next call gets the final one.
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("abc");
  EXPECT_EQ(c.read().body(), "POST /u ? body=abc");
}

TEST(HttpServer, UnreadSmallBodyIsDrainedAndTheConnectionKept) {
  LiveServer server(echo);
  Client c(server.port());
  // The next request follows "abcd" directly. If the four unread bytes were not skipped, the
  // server would take "abcdGET" for a method.
  c.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcdGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "POST /a ?");
  EXPECT_EQ(c.read().body(), "GET /b ?");
}

TEST(HttpServer, UnreadLargeBodyClosesTheConnectionAfterTheReply) {
  LiveServer server(echo);
  Client c(server.port());
  std::string big(1 << 20, 'x');
  c.send("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
         "\r\n\r\n");
  // Sent from a second thread because a megabyte can fill the socket buffers. A blocking send on
  // this thread could then hold up reading the reply.
  std::thread sender([&] {
    try {
      c.send(big);
    } catch (...) {
      // the server may close before it all arrives
    }
  });
  auto reply = c.read();
  sender.join();
  EXPECT_EQ(reply.body(), "POST /a ?");
  // The reply announces the close, so a client knows not to reuse the connection.
  EXPECT_FALSE(reply.keep_alive());
}

TEST(HttpServer, HeadGetsTheLengthButNoBody) {
  LiveServer server(echo);
  Client c(server.port());
  c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /g HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head[bhttp::field::content_length], "9");  // "HEAD /h ?"
  // This second reply proves that no body bytes followed the HEAD headers; they would have been
  // parsed as its start.
  EXPECT_EQ(c.read().body(), "GET /g ?");
}

TEST(HttpServer, MalformedRequestsGet400AndAClose) {
  // The three are a broken request line, a bad percent escape, and a target that neither starts
  // with a slash nor is an absolute URL.
  for (std::string raw : {std::string("NOT HTTP\r\n\r\n"),
                          std::string("GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n"),
                          std::string("GET nopath HTTP/1.1\r\nHost: h\r\n\r\n")}) {
    LiveServer server(echo);
    Client c(server.port());
    c.send(raw);
    std::string all = c.readToEnd();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 400 ")) << raw << " -> " << all;
    // A reset could make the client's system throw away the reply before it is read, so the close
    // must arrive as end of stream.
    EXPECT_TRUE(c.closedCleanly()) << raw;
  }
}

// After a closing reply the server lingers until the peer's end of stream
// or a 500 ms timer. When both are ready in the same turn of the event loop
// the connection ends first; the timer's handler must not touch its socket
// (the address sanitizer reports it if it does).
TEST(HttpServer, LingerTimerDueTogetherWithThePeersClose) {
  // The loop runs on the test's own thread, in the run_for calls below, so the test decides when
  // handlers get their turn.
  asio::io_context ioc;
  Server server(ioc, echo);
  tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(ioc);
  // Completes before accept() is called, because the system finishes the handshake for a listening
  // socket.
  client.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  bool served = false;
  // The server is not listening here; serve() gets the accepted socket directly, and this callback
  // marks the end of the connection.
  asio::co_spawn(ioc, server.serve(std::move(peer)), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    served = true;
  });
  asio::write(client, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  ioc.run_for(std::chrono::milliseconds(200));  // the reply is sent; the linger starts
  // 200 ms is less than the 500 ms linger and the client has not closed, so serve() must still be
  // waiting.
  ASSERT_FALSE(served);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the timer is due, unserved
  // About 900 ms have passed and the timer has expired with nobody running the loop. The end of
  // stream now joins it, so both are ready in the next run.
  client.shutdown(tcp::socket::shutdown_send);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(served);
}

TEST(HttpServer, OversizedHeaderGets431) {
  LiveServer server(echo);
  Client c(server.port());
  // The value is 70 * 1024 = 71680 bytes, more than the server accepts in a header.
  c.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(c.readToEnd().starts_with("HTTP/1.1 431 "));
}

TEST(HttpServer, HijackHandsOverTheRawConnection) {
  LiveServer server([](ResponseWriter& w, Request&) -> awaitable<void> {
    w.header().set("X-Ignored", "1");
    auto taken = w.hijack();
    if (!taken.ok()) co_return;
    // A second hijack must fail. Its error text goes into the raw output, where the client can
    // check it.
    auto again = w.hijack();
    std::string text = "raw:" + std::string(again.ok() ? "twice" : again.error().text()) + ":" +
                       std::to_string((*taken)->buffered.size());
    // The error comes back as a value instead of an exception. When the handler ends, its hold on
    // the connection ends too and the client sees end of stream.
    co_await asio::async_write((*taken)->socket, asio::buffer(text),
                               asio::as_tuple(asio::use_awaitable));
  });
  Client c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nEXTRA");
  std::string all = c.readToEnd();
  // Only the handler's raw bytes arrive: the server wrote no reply.
  EXPECT_TRUE(all.starts_with("raw:http: connection has been hijacked:")) << all;
  EXPECT_TRUE(c.closedCleanly());
}

TEST(HttpServer, AThrowingHandlerCostsOnlyItsConnection) {
  std::atomic<int> calls = 0;
  LiveServer server([&](ResponseWriter& w, Request&) -> awaitable<void> {
    // The first call throws and later ones succeed, so one server shows both the failure and the
    // recovery.
    if (calls++ == 0) throw std::runtime_error("boom");
    w.write("fine");
    co_return;
  });
  {
    Client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client gets a close without a reply, not an error page.
    EXPECT_EQ(c.readToEnd(), "");
  }
  Client c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read().body(), "fine");
}

TEST(HttpServer, RequestsOnDifferentConnectionsRunConcurrently) {
  // The first request waits for the second; a server that served them one
  // after the other would make it give up.
  std::atomic<bool> secondArrived = false;
  LiveServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.path == "/second") {
      secondArrived = true;
      w.write("second");
      co_return;
    }
    // The server has a single thread, so the wait must suspend the coroutine. A blocking sleep
    // would keep the second request from being served at all.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Gives up after 500 waits of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !secondArrived; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w.write(secondArrived ? "saw second" : "gave up");
  });
  Client first(server.port());
  first.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  Client second(server.port());
  second.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  // The second reply is read first, as it does not depend on the other; the first then reports
  // what it saw.
  EXPECT_EQ(second.read().body(), "second");
  EXPECT_EQ(first.read().body(), "saw second");
}

// Reads the body, then waits up to the "X-Wait-Ms" header while watching
// the peer (or, with "X-Stop-Watch", after ending the watch at once).
struct WatchProbe {
  std::atomic<int> gone = 0;
  std::atomic<int> watching = 0;  // handlers whose watch is active

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) -> awaitable<void> {
      if (r.header("X-Read-Body") == "yes") (void)co_await r.readAll(1 << 20);
      // The header is required: std::stoi throws on text without a number.
      asio::steady_timer wait(co_await asio::this_coro::executor,
                              std::chrono::milliseconds(std::stoi(std::string(r.header("X-Wait-Ms")))));
      // Held in an optional so that the watch can be ended while the handler keeps running. It is
      // declared after the timer its callback refers to, and so is destroyed before it.
      std::optional<PeerWatch> watch;
      watch.emplace(r.watchPeer([this, &wait] {
        ++gone;
        // Ends the wait below early; as_tuple turns the cancellation into a plain result, so the
        // handler carries on.
        wait.cancel();
      }));
      const bool active = watch->active();
      if (r.header("X-Stop-Watch") == "yes") watch.reset();
      // Counted after the possible reset. A test that sees 1 therefore knows that the watch is set
      // up, or already ended if that was asked for.
      if (active) ++watching;
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      w.write(std::string(active ? "watched" : "unwatched") + " gone=" + std::to_string(gone));
    };
  }
};

TEST(HttpServer, WatchTellsAWaitingHandlerThatThePeerLeft) {
  WatchProbe probe;
  LiveServer server(probe.handler());
  {
    Client c(server.port());
    c.send("POST / HTTP/1.1\r\nHost: h\r\nX-Read-Body: yes\r\nX-Wait-Ms: 10000\r\n"
           "Content-Length: 2\r\n\r\nhi");
    // Closing before the watch is active would test something else, so the client stays until the
    // handler reports it.
    ASSERT_TRUE(test::eventually([&] { return probe.watching == 1; }));
  }  // the client closes
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return probe.gone == 1; }));
  // The handler's own wait is ten seconds, so a notice within two must come from the close.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
}

TEST(HttpServer, WatchIgnoresAPipelinedRequestAndItIsServed) {
  WatchProbe probe;
  LiveServer server(probe.handler());
  Client c(server.port());
  const std::string request =
      "POST / HTTP/1.1\r\nHost: h\r\nX-Read-Body: yes\r\nX-Wait-Ms: 300\r\n"
      "Content-Length: 2\r\n\r\nhi";
  c.send(request);
  ASSERT_TRUE(test::eventually([&] { return probe.watching == 1; }));
  // Arrives during the 300 ms wait of the first. The watch sees readable bytes, which must neither
  // count as a departure nor be lost to the next request.
  c.send(request);
  EXPECT_EQ(c.read().body(), "watched gone=0");
  EXPECT_EQ(c.read().body(), "watched gone=0");
  EXPECT_EQ(probe.gone, 0);
}

TEST(HttpServer, WatchNeedsTheWholeBodyAndEndsWithItsGuard) {
  WatchProbe probe;
  LiveServer server(probe.handler());
  {
    Client unread(server.port());
    unread.send("POST / HTTP/1.1\r\nHost: h\r\nX-Wait-Ms: 0\r\nContent-Length: 2\r\n\r\nhi");
    // With two body bytes unread the watch stays inactive, and the handler does not add to
    // watching. The count of 1 awaited below is thus the second client's.
    EXPECT_EQ(unread.read().body(), "unwatched gone=0");
  }
  {
    Client stopped(server.port());
    stopped.send("POST / HTTP/1.1\r\nHost: h\r\nX-Read-Body: yes\r\nX-Stop-Watch: yes\r\n"
                 "X-Wait-Ms: 500\r\nContent-Length: 2\r\n\r\nhi");
    // The client then closes while the handler is still in its 500 ms wait, with the watch already
    // ended.
    ASSERT_TRUE(test::eventually([&] { return probe.watching == 1; }));
  }
  // Longer than that wait, so a late callback would have had time to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(probe.gone, 0);
}

TEST(ParseTarget, DecodesPathAndKeepsQuery) {
  struct Case {
    std::string_view target, path, query;
    bool ok;
  };
  // Percent escapes are decoded in the path, while a plus sign stays a plus. An absolute URL loses
  // its scheme and host, and a missing path becomes "/". An escape needs two hex digits, so "/%4"
  // and "/%g0" fail.
  const Case cases[] = {
      {"/health?x=1&y", "/health", "x=1&y", true},
      {"/a%2Fb", "/a/b", "", true},
      {"/a+b", "/a+b", "", true},
      {"http://127.0.0.1:18089/health?q", "/health", "q", true},
      {"http://127.0.0.1:18089", "/", "", true},
      {"*", "*", "", true},
      {"/%", "", "", false},
      {"/%4", "", "", false},
      {"/%g0", "", "", false},
      {"health", "", "", false},
  };
  for (const auto& c : cases) {
    std::string path, query;
    bool ok = !parseTarget(c.target, path, query).has_value();
    EXPECT_EQ(ok, c.ok) << c.target;
    // The outputs are compared on success only; after an error their content is not checked.
    if (ok && c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

}  // namespace
}  // namespace zemlo::http
