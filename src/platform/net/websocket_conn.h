#pragma once
// The WebSocketConn over a Beast stream, for the two sources that wrap a
// plain and a TLS stream; each instantiates only its own stream type.
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/async/aliases.h"
#include "platform/async/deadline.h"
#include "platform/async/op_waiter.h"
#include "platform/net/net_error.h"
#include "platform/net/websocket.h"
#include "platform/net/websocket_transport.h"

namespace zemlo::platform::ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

inline constexpr std::string_view kUserAgent = "zemlo";
// Most bytes reserved for one read of message data.
inline constexpr std::size_t kReadPiece = 64 * 1024;

inline Error closedLocally() {
  return Error(ErrorKind::closedLocally, "use of closed network connection");
}

// A received close frame is the outcome, whatever the connection did next
// (a reset while the reply frame was written, say).
template <class Stream>
Error readFailure(websocket::stream<Stream>& ws, const beast::error_code& ec, bool closeReceived) {
  if (ec == websocket::error::closed || closeReceived) {
    const auto& reason = ws.reason();
    int code = reason.code == websocket::close_code::none ? 1005 : reason.code;
    return closeError(code, std::string(reason.reason.data(), reason.reason.size()));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return abnormalClosure();
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return closedLocally();
  }
  return netError("read", ec);
}

inline Error writeFailure(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return closedLocally();
  }
  return netError("write", ec);
}

template <class Stream>
class BeastWebSocket final : public WebSocketConn {
 public:
  using Ws = websocket::stream<Transport<Stream>>;

  explicit BeastWebSocket(Ws ws) : state_(std::make_shared<State>(std::move(ws))) {}

  ~BeastWebSocket() override { close(); }

  void setReadDeadline(Clock::time_point at) override { state_->readDeadline = at; }
  void setWriteDeadline(Clock::time_point at) override { state_->writeDeadline = at; }

  awaitable<Result<std::string>> read() override {
    auto s = state_;
    if (s->readError) co_return *s->readError;
    s->message.clear();
    s->messageBuffer.emplace(s->message);  // a fresh view: it keeps a size of its own
    readPiece(s, s->readOp.begin(s->readDeadline));
    bool completed = co_await s->readOp.wait();
    if (!completed) co_return s->failRead(timeoutError("read"));
    if (auto ec = s->readOp.result())
      co_return s->failRead(readFailure(s->ws, ec, s->closeReceived));
    // Handed over whole: between messages the connection holds no buffer.
    co_return std::move(s->message);
  }

  awaitable<Status> writeText(std::string message) override {
    auto s = state_;
    if (s->writeError) co_return *s->writeError;
    if (s->writing) co_return Error("concurrent write on one websocket connection");
    s->writing = true;
    // Held by the state, not the coroutine: an abandoned write still uses it.
    s->payload = std::move(message);
    auto ticket = s->writeOp.begin(s->writeDeadline);
    s->ws.text(true);
    s->ws.async_write(asio::buffer(s->payload), [s, ticket](beast::error_code ec, std::size_t) {
      s->writing = false;
      s->writeOp.finish(ticket, ec);
    });
    bool completed = co_await s->writeOp.wait();
    if (!completed) co_return s->failWrite(timeoutError("write"));
    if (auto ec = s->writeOp.result()) co_return s->failWrite(writeFailure(ec));
    co_return std::nullopt;
  }

  awaitable<Status> writeClose(int code, std::string reason, Clock::time_point deadline) override {
    auto s = state_;
    if (s->closed) co_return closedLocally();
    auto ticket = s->closeOp.begin(deadline);
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    // Done once the frame is out: the peer's echo is not awaited. Beast
    // marks the stream closing before it writes the frame.
    s->ws.next_layer().afterWrite = [st = s.get(), ticket](beast::error_code ec) {
      if (!st->ws.is_open()) st->closeOp.finish(ticket, ec);
    };
    s->ws.async_close(why, [s, ticket](beast::error_code ec) { s->closeOp.finish(ticket, ec); });
    bool completed = co_await s->closeOp.wait();
    if (!completed) co_return timeoutError("write close");
    if (auto ec = s->closeOp.result()) co_return writeFailure(ec);
    co_return std::nullopt;
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(state_->ws).close(ignored);
  }

 private:
  struct State {
    explicit State(Ws stream)
        : ws(std::move(stream)),
          readOp(ws.get_executor()),
          writeOp(ws.get_executor()),
          closeOp(ws.get_executor()) {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) closeReceived = true;
      });
    }

    Error failRead(Error e) {
      readError = e;
      return e;
    }
    Error failWrite(Error e) {
      writeError = e;
      return e;
    }

    Ws ws;
    OpWaiter readOp, writeOp, closeOp;
    std::string message;  // the message being read
    std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
        messageBuffer;    // what Beast reads into: message, as a growing buffer
    std::string payload;  // the message being written
    Clock::time_point readDeadline = Clock::time_point::max();
    Clock::time_point writeDeadline = Clock::time_point::max();
    std::optional<Error> readError, writeError;
    bool writing = false;
    bool closed = false;
    bool closeReceived = false;
  };

  // Reads the message a bounded piece at a time until it is complete. A
  // whole-message read would reserve a frame's declared length at once, so a
  // header announcing exabytes would throw out of the event loop.
  static void readPiece(std::shared_ptr<State> s, OpWaiter::Ticket ticket) {
    auto& ws = s->ws;
    ws.async_read_some(*s->messageBuffer, kReadPiece,
                       [s, ticket](beast::error_code ec, std::size_t) {
                         if (ec || s->ws.is_message_done()) return s->readOp.finish(ticket, ec);
                         readPiece(s, ticket);
                       });
  }

  std::shared_ptr<State> state_;
};

// What a client's opening handshake came to: a refusal with an HTTP reply
// carries its status (httpStatusOf). Beast sets the reply's status to 500
// before it reads one, so only a declined upgrade's status is the peer's.
inline Status handshakeFailure(const Deadline& deadline, const beast::error_code& ec,
                               const websocket::response_type& res) {
  if (deadline.expired()) return timeoutError("websocket handshake");
  if (ec == websocket::error::upgrade_declined) {
    return httpStatusError(res.result_int(), "websocket: bad handshake");
  }
  if (ec) return netError("websocket handshake", ec);
  return std::nullopt;
}

// The peer was gone before it answered, as a connection closed while idle
// is found to be when it is next used.
inline bool endedWithoutReply(const beast::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// The deadlines are ours, per operation; Beast's own time-outs stay off.
// Both peers are trusted (the local app, the cloud): no message size limit.
// A client masks its frames through a buffer of this size and writes a
// message larger than it in several writes and TLS records: it holds a
// 100 ms audio message (about 4.4 KB as an append event) with room to spare.
inline constexpr std::size_t kMaskBufferBytes = 6 * 1024;

template <class Stream>
void configure(websocket::stream<Stream>& ws) {
  websocket::stream_base::timeout none{websocket::stream_base::none(),
                                       websocket::stream_base::none(), false};
  ws.set_option(none);
  ws.read_message_max(0);
  ws.write_buffer_bytes(kMaskBufferBytes);
}

}  // namespace zemlo::platform::ws_detail
