/*
 * Runs WebSocket connections over loopback TCP inside coroutines and checks what reads, writes,
 * deadlines and closes report. connectedPair puts the same connection type at both ends;
 * rawClientPair gives a plain Beast client whose socket can carry hand-built frames; one test
 * drives a bare socket from the upgrade request on. All three routes accept through acceptOne. A
 * read returns a Result, a write a Status that is empty on success, so has_value() on a Status
 * means failure. Halves that wait for each other are joined with &&, which runs them concurrently
 * and resumes when both are done.
 */
#include "platform/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <vector>

#include "platform/async/aliases.h"
#include "platform/net/net_error.h"
#include "support/fake_http.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using test::runAwaitable;

struct Pair {
  WebSocketPtr server, client;
};

// Accepts one connection the way the stream endpoint does: the HTTP head
// read with a buffer, whatever followed it handed on.
awaitable<Result<WebSocketPtr>> acceptOne(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  co_await acceptor.async_accept(socket, use_awaitable);
  // async_read may take bytes past the blank line that ends the head. They stay in this buffer,
  // and moving it into Hijacked keeps them for the first WebSocket read; a frame sent along with
  // the request would be lost otherwise.
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::empty_body> req;
  co_await bhttp::async_read(socket, buffer, req, use_awaitable);
  // Named, not temporaries: g++ 12 mishandles temporaries across co_await.
  http::Hijacked taken{std::move(socket), std::move(buffer)};
  auto accepted = co_await acceptWebSocket(std::move(taken), req.base());
  co_return accepted;
}

// Two ends of one WebSocket connection over loopback TCP.
awaitable<Pair> connectedPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, so test runs do not collide. The constructor
  // already binds and listens, so the client may connect before async_accept has started.
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  std::string port = std::to_string(acceptor.local_endpoint().port());
  // Both start out as errors, so a half that never assigns its result cannot pass for a
  // connection.
  Result<WebSocketPtr> server = Error("not accepted"), client = Error("not dialled");
  // The dial finishes only after the server has answered the handshake, so awaiting one half
  // before starting the other would block. The lambdas capture by reference, which holds because
  // the closures and locals live until this co_await completes.
  co_await ([&]() -> awaitable<void> { server = co_await acceptOne(acceptor); }() &&
                         [&]() -> awaitable<void> {
    client = co_await dialLoopbackWebSocket("127.0.0.1", port, "/", std::chrono::seconds(5));
  }());
  // The return type has no room for an error, so a failed setup leaves as an exception and callers
  // use both ends without checking.
  if (!server.ok()) throw std::runtime_error(server.error().text());
  if (!client.ok()) throw std::runtime_error(client.error().text());
  co_return Pair{std::move(*server), std::move(*client)};
}

// Deadlines are absolute points in time, not durations, so a test calls this right before the
// operation it limits.
Clock::time_point in(Clock::duration d) {
  return Clock::now() + d;
}

// The client is held by value as a Beast stream: tests use its own framing, or go through
// next_layer() to put raw bytes on the TCP socket.
struct RawClientPair {
  WebSocketPtr server;
  websocket::stream<tcp::socket> client;
};

// A server end accepted the way the stream endpoint does it, with a bare
// Beast client, for frames the wrapper would not send.
awaitable<RawClientPair> rawClientPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  websocket::stream<tcp::socket> client(ex);
  Result<WebSocketPtr> server = Error("not accepted");
  co_await ([&]() -> awaitable<void> { server = co_await acceptOne(acceptor); }() &&
                         [&]() -> awaitable<void> {
    // The TCP connection must stand before the upgrade request can be sent over it.
    // async_handshake then waits for the reply that acceptOne produces in the other half.
    co_await client.next_layer().async_connect(acceptor.local_endpoint(), use_awaitable);
    co_await client.async_handshake("h", "/", use_awaitable);
  }());
  if (!server.ok()) throw std::runtime_error(server.error().text());
  co_return RawClientPair{std::move(*server), std::move(client)};
}

// One message goes each way. The first ends in a line feed and the second is multi-byte UTF-8, so
// neither trimming nor re-encoding would go unnoticed.
TEST(WebSocketConn, MessagesTravelBothWays) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await connectedPair();
    auto& server = pair.server;
    auto& client = pair.client;
    EXPECT_FALSE((co_await client->writeText("{\"type\":\"start\"}\n")).has_value());
    auto got = co_await server->read();
    CO_ASSERT(got.ok(), got.error().text());
    EXPECT_EQ(*got, "{\"type\":\"start\"}\n");
    EXPECT_FALSE((co_await server->writeText("你好")).has_value());
    auto back = co_await client->read();
    CO_ASSERT(back.ok(), "");
    EXPECT_EQ(*back, "你好");
  }());
}

TEST(WebSocketConn, PassedReadDeadlineLeavesTheConnectionWritable) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await connectedPair();
    auto& server = pair.server;
    auto& client = pair.client;
    // The client sends nothing before this read, so only the deadline can end it.
    server->setReadDeadline(in(50ms));
    auto first = co_await server->read();
    CO_ASSERT(!(first.ok()), "");
    EXPECT_NE(first.error().text().find("i/o timeout"), std::string::npos) << first.error().text();
    EXPECT_TRUE(isTimeout(first.error()));

    // The session still tells the client what went wrong.
    EXPECT_FALSE((co_await server->writeText("error\n")).has_value());
    auto toClient = co_await client->read();
    CO_ASSERT(toClient.ok(), "");
    EXPECT_EQ(*toClient, "error\n");

    // Reads stay failed, at once and with the same error, even with time left.
    server->setReadDeadline(Clock::time_point::max());
    auto again = co_await server->read();
    CO_ASSERT(!(again.ok()), "");
    EXPECT_EQ(again.error().text(), first.error().text());
  }());
}

// Each read's own deadline counts, whatever an earlier read armed.
TEST(WebSocketConn, EachReadKeepsItsOwnDeadline) {
  // One row describes two reads on the same connection: the deadline of each, when the client
  // sends its second message, and whether the second read should time out.
  struct Case {
    const char* name;
    Clock::duration firstLimit, secondLimit;
    std::optional<Clock::duration> replyAfter;  // none: the client stays silent
    bool timesOut;
  };
  // In the first row a leftover 30 s timer would hold the second read far beyond its own 50 ms. In
  // the second, the old 100 ms limit passes while the second read waits, and the reply at 300 ms
  // must still get through.
  const Case cases[] = {
      {"an earlier deadline after a far one", 30s, 50ms, std::nullopt, true},
      {"a later deadline after a near one", 100ms, 5s, 300ms, false},
  };
  for (const auto& c : cases) {
    runAwaitable([&]() -> awaitable<void> {
      auto pair = co_await connectedPair();
      pair.server->setReadDeadline(in(c.firstLimit));
      // This message completes the first read, so its deadline is still pending, not expired, when
      // the second one is set.
      EXPECT_FALSE((co_await pair.client->writeText("one")).has_value());
      auto first = co_await pair.server->read();
      CO_ASSERT(first.ok(), first.error().text());

      auto started = Clock::now();
      pair.server->setReadDeadline(in(c.secondLimit));
      if (c.replyAfter) {
        // The delayed write has to run beside the read below, so it is spawned instead of awaited.
        // The delay is captured by value because the coroutine continues after this statement.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [client = pair.client.get(), after = *c.replyAfter]() -> awaitable<void> {
              asio::steady_timer pause(co_await asio::this_coro::executor, after);
              co_await pause.async_wait(use_awaitable);
              co_await client->writeText("two");
            },
            asio::detached);
      }
      auto second = co_await pair.server->read();
      auto waited = Clock::now() - started;
      if (c.timesOut) {
        CO_ASSERT(!second.ok(), c.name);
        EXPECT_TRUE(isTimeout(second.error())) << c.name << ": " << second.error().text();
        // 10 s separates the two outcomes: far above the 50 ms deadline, far below the 30 s one.
        EXPECT_LT(waited, 10s) << c.name;
      } else {
        CO_ASSERT(second.ok(), std::string(c.name) + ": " + second.error().text());
        EXPECT_EQ(*second, "two") << c.name;
        // The clock started before the reply timer did, so a shorter wait would mean the read
        // ended without waiting for the reply.
        EXPECT_GE(waited, *c.replyAfter) << c.name;
      }
    }());
  }
}

TEST(WebSocketConn, WriteThatCannotCompleteFailsAndStaysFailed) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await connectedPair();
    auto& server = pair.server;
    [[maybe_unused]] auto& client = pair.client;  // kept open, never read
    // The client never reads: sooner or later the socket buffers fill up.
    std::string big(1 << 20, 'x');
    Status failure;
    // The loop ends at the first failed write. Its bound of 512 messages of 1 MiB caps the attempt
    // at 512 MiB, and the deadline is renewed each round so that 200 ms applies to one write, not
    // to the whole loop.
    for (int i = 0; i < 512 && !failure; ++i) {
      server->setWriteDeadline(in(200ms));
      failure = co_await server->writeText(big);
    }
    CO_ASSERT(failure.has_value(), "the writes never blocked");
    EXPECT_NE(failure->text().find("i/o timeout"), std::string::npos) << failure->text();

    // The new deadline is a minute away and the message is tiny. A failure with the same text
    // within 5 s therefore comes from the remembered error, not from another timeout.
    server->setWriteDeadline(in(60s));
    auto start = Clock::now();
    auto later = co_await server->writeText("small");
    CO_ASSERT(later.has_value(), "");
    EXPECT_EQ(later->text(), failure->text());
    EXPECT_LT(Clock::now() - start, 5s) << "a failed connection must not wait for the deadline";
  }());
}

// Checks both the text of the read error and the code closeCodeOf takes from it, for close frames
// with and without a reason and for a connection that ends without one.
TEST(WebSocketConn, CloseFramesAndDropsReadAsCloseErrors) {
  struct Case {
    const char* name;
    int code;
    std::string reason;
    bool drop;  // no close frame at all
    std::string want;
    int wantCode;
  };
  // Code 0 stands for a close frame without a status, which the reader reports as 1005. A
  // connection dropped without a frame is reported as 1006. Both are codes that the protocol
  // reserves for local reporting and does not allow in a frame.
  const Case cases[] = {
      {"normal", 1000, "bye", false, "websocket: close 1000 (normal): bye", 1000},
      {"going away", 1001, "", false, "websocket: close 1001 (going away)", 1001},
      {"no status", 0, "", false, "websocket: close 1005 (no status)", 1005},
      {"private code", 4000, "x", false, "websocket: close 4000: x", 4000},
      {"dropped", 0, "", true, "websocket: close 1006 (abnormal closure): unexpected EOF", 1006},
  };
  for (const Case& c : cases) {
    runAwaitable([&c]() -> awaitable<void> {
      auto pair = co_await connectedPair();
      auto& server = pair.server;
      auto& client = pair.client;
      if (c.drop) {
        // close() ends the connection without a close frame, so the server's read meets the end of
        // the stream instead.
        client->close();
        auto got = co_await server->read();
        EXPECT_EQ(got.ok() ? "" : got.error().text(), c.want) << c.name;
        EXPECT_EQ(got.ok() ? 0 : closeCodeOf(got.error()), c.wantCode) << c.name;
        co_return;
      }
      // The server is reading when the close frame comes, as in a session.
      Result<std::string> got = Error("not read");
      Status closed;
      co_await ([&]() -> awaitable<void> { got = co_await server->read(); }() &&
                             [&]() -> awaitable<void> {
        closed = co_await client->writeClose(c.code, c.reason, in(2s));
      }());
      // The streamed part is evaluated only when the check fails, so text() is not called on an
      // empty Status.
      EXPECT_FALSE(closed.has_value()) << c.name << ": " << closed->text();
      CO_ASSERT(!(got.ok()), c.name);
      EXPECT_EQ(got.error().text(), c.want) << c.name;
      EXPECT_EQ(closeCodeOf(got.error()), c.wantCode) << c.name;
    }());
  }
}

TEST(WebSocketConn, CloseFrameMayOverlapAWrite) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await connectedPair();
    auto& server = pair.server;
    auto& client = pair.client;
    server->setWriteDeadline(in(2s));
    Status wrote, closed;
    // Data and close frame are written by two coroutines on the same connection while the client
    // reads. The client must get the message first and the close as a failed second read, and
    // neither write may report an error.
    co_await ([&]() -> awaitable<void> { wrote = co_await server->writeText("last"); }() &&
                           [&]() -> awaitable<void> {
      closed = co_await server->writeClose(1000, "client disconnected", in(2s));
    }() && [&]() -> awaitable<void> {
      auto first = co_await client->read();
      EXPECT_TRUE(first.ok());
      auto second = co_await client->read();
      EXPECT_FALSE(second.ok());
    }());
    EXPECT_FALSE(wrote.has_value());
    EXPECT_FALSE(closed.has_value()) << closed->text();
  }());
}

// The sizes cover an empty message, one byte, and two beyond 65,535 bytes, which as a single frame
// need the 64-bit length form.
TEST(WebSocketConn, ReadsWholeMessagesOfAnySizeAndFragmentation) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{300'000}}) {
    for (bool fragmented : {false, true}) {
      runAwaitable([size, fragmented]() -> awaitable<void> {
        auto pair = co_await rawClientPair();
        pair.client.auto_fragment(fragmented);
        // With fragmentation on, this buffer size bounds the payload of one frame: 70,000 bytes
        // become 17 frames of 4,096 and a last one of 368. With it off, the message travels as one
        // frame.
        pair.client.write_buffer_bytes(4096);
        std::string message(size, 'a');
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>('a' + i % 26);
        Result<std::string> got = Error("not read");
        // Reading and writing overlap because a large message may not fit in the socket buffers;
        // the write could then wait for a reader that has not started.
        co_await ([&]() -> awaitable<void> { got = co_await pair.server->read(); }() &&
                               pair.client.async_write(asio::buffer(message), use_awaitable));
        CO_ASSERT(got.ok(), got.error().text());
        // Comparing inside EXPECT_TRUE keeps up to 300,000 characters out of the failure output.
        EXPECT_TRUE(*got == message) << size << (fragmented ? " bytes in fragments" : " bytes");
      }());
    }
  }
}

// A frame header may announce any length up to 2^63 (or more, malformed):
// the read must wait for the bytes like any other, not reserve the length up
// front and throw out of the event loop.
TEST(WebSocketConn, HugeAnnouncedFrameIsReadAsItArrives) {
  // The lengths are 2^40, the largest value with the top bit clear, and one with the top bit set,
  // which the protocol does not permit.
  for (std::uint64_t length : {std::uint64_t{1} << 40, std::uint64_t{0x7FFFFFFFFFFFFFFF},
                               std::uint64_t{0xFFFFFFFFFFFFA45D}}) {
    runAwaitable([length]() -> awaitable<void> {
      auto pair = co_await rawClientPair();
      // 0x81 is the final-frame bit plus opcode 1 for text. 0xFF is the mask bit 0x80 plus 127,
      // which says that eight length bytes follow.
      std::string frame = "\x81\xFF";  // final text frame, masked, 64-bit length
      // The length goes most significant byte first: 2^40 is sent as 00 00 01 00 00 00 00 00.
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
      // Four mask bytes and three payload bytes follow, far fewer than announced. The frame never
      // completes, so the read can end only through its deadline.
      frame += std::string("\x11\x22\x33\x44", 4) + "abc";
      co_await asio::async_write(pair.client.next_layer(), asio::buffer(frame), use_awaitable);
      pair.server->setReadDeadline(in(200ms));
      auto got = co_await pair.server->read();
      CO_ASSERT(!got.ok(), std::to_string(length));
      EXPECT_EQ(got.error().text(), "read: i/o timeout") << length;
    }());
  }
}

TEST(WebSocketConn, LocalCloseEndsAPendingRead) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await connectedPair();
    auto& server = pair.server;
    [[maybe_unused]] auto& client = pair.client;  // kept open, never read
    Result<std::string> got = Error("not read");
    // The 50 ms pause lets the read begin waiting first, so close() has a pending operation to
    // end.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await ([&]() -> awaitable<void> { got = co_await server->read(); }() &&
                           [&]() -> awaitable<void> {
      co_await t.async_wait(use_awaitable);
      server->close();
    }());
    CO_ASSERT(!(got.ok()), "");
    EXPECT_EQ(got.error().text(), "use of closed network connection");
    // Closing affects both directions: a later write has to fail as well.
    auto write = co_await server->writeText("x");
    EXPECT_TRUE(write.has_value());
  }());
}

// A masked client frame; a zero mask leaves the payload as it is.
std::string clientFrame(char opcode, std::string_view payload) {
  // The top bit marks the frame as final, so opcode 1 (text) gives 0x81 and opcode 8 (close) gives
  // 0x88.
  std::string frame{static_cast<char>(0x80 | opcode)};
  const std::size_t n = payload.size();
  // The low seven bits of the second byte hold lengths up to 125 directly; 126 and 127 announce
  // two or eight length bytes. So 20 becomes 94, while 6000 becomes FE 17 70. The top bit says
  // that a mask follows, which the protocol requires of clients.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += {static_cast<char>(0x80 | 126), static_cast<char>(n >> 8), static_cast<char>(n)};
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift);
  }
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

// What the peer receives until the connection ends, within a second.
awaitable<std::string> receiveUntilEnd(tcp::socket& peer) {
  std::string got;
  // If the stream has not ended after a second, closing the socket makes the read finish with an
  // error other than eof. The check below then fails and the test does not hang.
  asio::steady_timer limit(peer.get_executor(), 1s);
  limit.async_wait([&peer](auto) {
    boost::system::error_code ignored;
    peer.close(ignored);
  });
  // The read has no size limit and goes on until an error. The end of the stream is the expected
  // one, so it has to come back as a value in ec instead of being thrown.
  auto [ec, n] = co_await asio::async_read(peer, asio::dynamic_buffer(got), noThrow);
  limit.cancel();
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  co_return got;
}

TEST(WebSocketConn, ReceivedCloseFrameIsTheOutcomeWhateverThePeerDoesNext) {
  for (bool reset : {false, true}) {
    runAwaitable([reset]() -> awaitable<void> {
      auto pair = co_await rawClientPair();
      auto& peer = pair.client.next_layer();
      pair.server->setReadDeadline(in(5s));
      Result<std::string> got = Error("not read");
      co_await ([&]() -> awaitable<void> { got = co_await pair.server->read(); }() &&
                             [&]() -> awaitable<void> {
        // The payload is status 1000 as two big-endian bytes, 03 E8, then the reason. The literal
        // is split because the b of "bye" is a hex digit and would be taken into the \xe8 escape.
        std::string frame = clientFrame(0x8,
                                        "\x03\xe8"
                                        "bye");
        co_await asio::async_write(peer, asio::buffer(frame), use_awaitable);
        if (!reset) co_return;
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // order. The server may then be unable to send its reply, yet the read must still report
        // the close frame it received.
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
      }());
      CO_ASSERT(!got.ok(), reset);
      EXPECT_EQ(got.error().text(), "websocket: close 1000 (normal): bye") << reset;
      // The peer kept its side open: the reply frame comes, then the end.
      if (reset) co_return;
      std::string rest = co_await receiveUntilEnd(peer);
      // The reply is an unmasked close frame with a two-byte payload, the status 1000; the reason
      // is not sent back.
      EXPECT_EQ(rest, "\x88\x02\x03\xe8");
    }());
  }
}

TEST(WebSocketConn, WrittenCloseFrameDoesNotWaitForTheEcho) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await rawClientPair();
    auto began = Clock::now();
    // The peer does not answer the close frame, so a write that waited for the echo would use up
    // its 10 s deadline and miss the 5 s bound below.
    auto closed = co_await pair.server->writeClose(1000, "client disconnected", in(10s));
    EXPECT_FALSE(closed.has_value()) << closed->text();
    EXPECT_LT(Clock::now() - began, 5s);
    pair.server->close();
    std::string sent = co_await receiveUntilEnd(pair.client.next_layer());
    // 0x15 is 21, the payload length: two status bytes plus the 19 characters of the reason.
    EXPECT_EQ(sent,
              "\x88\x15\x03\xe8"
              "client disconnected");
  }());
}

TEST(WebSocketConn, MessageSentWithTheUpgradeRequestIsRead) {
  runAwaitable([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket peer(ex);
    Result<WebSocketPtr> server = Error("not accepted");
    std::string reply;
    co_await ([&]() -> awaitable<void> { server = co_await acceptOne(acceptor); }() &&
                           [&]() -> awaitable<void> {
      co_await peer.async_connect(acceptor.local_endpoint(), use_awaitable);
      std::string upgrade =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n";
      // The request and the first message leave in one write, so the server may receive frame
      // bytes while it is still reading the HTTP head.
      std::string packet = upgrade + clientFrame(0x1, R"({"type":"start"})");
      co_await asio::async_write(peer, asio::buffer(packet), use_awaitable);
      // Only the reply head is awaited here. It arrives once acceptOne has upgraded the connection
      // in the other half.
      co_await asio::async_read_until(peer, asio::dynamic_buffer(reply), "\r\n\r\n", use_awaitable);
    }());
    CO_ASSERT(server.ok(), server.error().text());
    EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
    (*server)->setReadDeadline(in(5s));
    auto got = co_await (*server)->read();
    CO_ASSERT(got.ok(), got.error().text());
    EXPECT_EQ(*got, R"({"type":"start"})");
  }());
}

// Messages that arrive together, in one segment, are read one by one and
// whole, also when one of them straddles what a single socket read takes.
TEST(WebSocketConn, MessagesArrivingTogetherAreReadInTurn) {
  runAwaitable([]() -> awaitable<void> {
    auto pair = co_await rawClientPair();
    std::vector<std::string> messages;
    // 1, 20 and 0 use the short length form, the other sizes the two-byte form, so frame headers
    // of different lengths fall between the payloads.
    for (std::size_t size : {1, 6000, 20, 9000, 0, 4300}) {
      std::string m(size, 'a');
      // The size shifts the alphabet: the message of 1 byte is "b", the one of 9000 starts with
      // "e". That helps to show bytes taken from a neighbouring message.
      for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>('a' + (i + size) % 26);
      messages.push_back(m);
    }
    std::string together;
    for (const auto& m : messages) together += clientFrame(0x1, m);
    co_await asio::async_write(pair.client.next_layer(), asio::buffer(together), use_awaitable);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // The deadline is set anew for each message, so one that stays stuck in a buffer fails the
      // test after 5 s instead of hanging it.
      pair.server->setReadDeadline(in(5s));
      auto got = co_await pair.server->read();
      CO_ASSERT(got.ok(), got.error().text());
      EXPECT_TRUE(*got == messages[i])
          << "message " << i << " of " << messages[i].size() << " bytes came as " << got->size();
    }
  }());
}

}  // namespace
}  // namespace zemlo::platform
