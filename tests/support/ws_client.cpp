/*
 * Puts blocking calls on top of an asynchronous WebSocket stream: a call starts an operation, then
 * runs ioc_ on the calling thread until the handler has stored a result or the deadline passes. A
 * read may stay pending from one receive to the next, whereas a connect, handshake, write or close
 * that times out costs the connection. Once ended_ is set, receive keeps returning it and write
 * throws.
 */
#include "support/ws_client.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <stdexcept>
#include <utility>

#include "support/secret_watch.h"

namespace zemlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string WsEvent::describe() const {
  switch (kind) {
    case Kind::kMessage:
      return std::string(binary ? "binary" : "text") + " message " + data;
    case Kind::kClosed:
      if (closeCode) return "closed with code " + std::to_string(*closeCode) + " " + closeReason;
      return "closed without a close frame (" + error + ")";
    case Kind::kTimeout:
      break;
  }
  return "nothing within the time limit";
}

WsClient::WsClient(std::uint16_t port, std::optional<std::string> origin, std::string_view target,
                   std::chrono::milliseconds timeout)
    : ws_(ioc_), timeout_(timeout) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto connected = run([&](auto h) { ws_.next_layer().async_connect(ep, h); }, timeout_);
  if (!connected)
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": timed out");
  if (*connected) {
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " +
                             connected->message());
  }
  if (origin) {
    // Must be set before the handshake, since the decorator edits the upgrade request as it is
    // built.
    ws_.set_option(
        websocket::stream_base::decorator([value = *origin](websocket::request_type& req) {
          req.set(beast::http::field::origin, value);
        }));
  }
  websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto upgraded =
      run([&](auto h) { ws_.async_handshake(res, host, std::string(target), h); }, timeout_);
  if (!upgraded) throw std::runtime_error("WebSocket handshake: timed out");
  status_ = res.result_int();
  // The inner value is an error code, so false means the upgrade succeeded.
  if (!*upgraded) return;
  // Only an HTTP reply other than 101 counts as a refusal.
  if (status_ == 0 || status_ == 101) {
    throw std::runtime_error("WebSocket handshake: " + upgraded->message());
  }
  refusalBody_ = res.body();
  // A refusal does not throw: the object stays usable for looking at the status and body, and
  // receive reports this event.
  ended_ = WsEvent{WsEvent::Kind::kClosed, {}, false, std::nullopt, {}, "refused"};
}

// Closing the socket cancels a read still in flight. Its handler writes to members, so poll lets
// it run while they still exist.
WsClient::~WsClient() {
  error_code ignored;
  ws_.next_layer().close(ignored);
  ioc_.restart();
  ioc_.poll();
}

bool WsClient::runUntil(const std::optional<error_code>& done, Clock::time_point deadline) {
  // A context that has run out of work stays stopped, and without the restart the loop would end
  // at once.
  ioc_.restart();
  // Handlers of other operations may run here too, such as a pending read during a write, so one
  // handler having run does not prove that done is set.
  while (!done && ioc_.run_one_until(deadline) > 0) {
  }
  return done.has_value();
}

// Returns nullopt on timeout, otherwise the operation's error code, which may itself be a failure.
// Callers have to check both levels.
template <class Start>
std::optional<error_code> WsClient::run(Start&& start, std::chrono::milliseconds limit) {
  std::optional<error_code> result;
  // The extra parameters absorb values such as a byte count, so one handler shape fits every
  // operation.
  start([&result](error_code ec, auto&&...) { result = ec; });
  if (runUntil(result, Clock::now() + limit)) return result;
  // The handler refers to this frame: let it run before the frame goes.
  abandon();
  ioc_.restart();
  // The closed socket makes the operation finish with an error. That late result only ends this
  // loop; the caller still gets nullopt.
  while (!result && ioc_.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  return std::nullopt;
}

void WsClient::abandon() {
  error_code ignored;
  ws_.next_layer().close(ignored);
  // The first recorded end is kept.
  if (!ended_) ended_ = WsEvent{WsEvent::Kind::kClosed, {}, false, std::nullopt, {}, "abandoned"};
}

void WsClient::write(std::string_view data, bool binary) {
  if (ended_) throw std::runtime_error("write after the connection ended: " + ended_->describe());
  // The frame type is a setting of the stream that outlasts a write, so it is set each time.
  ws_.binary(binary);
  auto written =
      run([&](auto h) { ws_.async_write(asio::buffer(data.data(), data.size()), h); }, timeout_);
  if (!written) throw std::runtime_error("WebSocket write: timed out");
  if (*written) throw std::runtime_error("WebSocket write: " + written->message());
}

void WsClient::sendText(std::string_view text) {
  write(text, false);
}
void WsClient::sendBinary(std::string_view data) {
  write(data, true);
}

WsEvent WsClient::receive(std::chrono::milliseconds timeout) {
  if (ended_) return *ended_;
  // A read that outlived an earlier timeout is picked up again, as the stream allows only one at a
  // time. If its handler already ran during a write, the result is waiting and runUntil returns
  // immediately.
  if (!reading_) {
    reading_ = true;
    readResult_.reset();
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) { readResult_ = ec; });
  }
  // reading_ stays true here, which is what lets the next call resume this read.
  if (!runUntil(readResult_, Clock::now() + timeout)) return WsEvent{};
  reading_ = false;
  error_code ec = *readResult_;
  WsEvent event;
  if (!ec) {
    event.kind = WsEvent::Kind::kMessage;
    event.data = beast::buffers_to_string(buffer_.data());
    event.binary = ws_.got_binary();
    // Reads append to the buffer, so without this the next message would start with the current
    // one.
    buffer_.consume(buffer_.size());
    expectNoSecret(event.data, "a stream message");
    transcript_.push_back(event.data);
    return event;
  }
  event.kind = WsEvent::Kind::kClosed;
  // This error means a close handshake took place; with others there is no close code to report.
  if (ec == websocket::error::closed) {
    event.closeCode = static_cast<int>(ws_.reason().code);
    event.closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
  } else {
    event.error = ec.message();
  }
  error_code ignored;
  ws_.next_layer().close(ignored);
  ended_ = event;
  return event;
}

std::vector<WsEvent> WsClient::receiveUntilClosed(std::chrono::milliseconds timeout) {
  std::vector<WsEvent> events;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The limit covers the whole sequence: with 1000 ms and a message after 300 ms, the next
    // receive gets 700 ms. The clamp handles a deadline that has already passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    events.push_back(receive(std::max(left, std::chrono::milliseconds(0))));
    // The last event is therefore the end of the connection or a timeout.
    if (!events.back().isMessage()) return events;
  }
}

std::string WsClient::close(int code, std::string_view reason) {
  if (ended_) return "already ended: " + ended_->describe();
  websocket::close_reason cr(static_cast<std::uint16_t>(code));
  cr.reason = std::string(reason);
  auto closed = run([&](auto h) { ws_.async_close(cr, h); }, timeout_);
  // A read left in flight ends with the close handshake too.
  if (reading_) runUntil(readResult_, Clock::now() + timeout_);
  reading_ = false;
  // An empty string means the close handshake succeeded.
  std::string outcome = !closed ? "timed out" : *closed ? closed->message() : "";
  error_code ignored;
  ws_.next_layer().close(ignored);
  // Replaces the "abandoned" event that run leaves behind when the close times out.
  ended_ = WsEvent{WsEvent::Kind::kClosed, {}, false, code, std::string(reason), "closed by us"};
  return outcome;
}

void WsClient::dropTcp() {
  abandon();
  // abandon guarantees that ended_ is set. No close frame is sent, and after an earlier end only
  // the error text changes.
  ended_->error = "dropped by us";
}

// Ends only the sending direction; ended_ stays unset, so receive can still collect what the
// server sends.
void WsClient::shutdownSend() {
  error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) throw std::runtime_error("shutdown: " + ec.message());
}

std::string startMessage() {
  return R"({"type":"start","model":"qwen3-asr-flash-realtime","sample_rate":16000,"format":"pcm"})";
}

std::string audioMessage(std::string_view pcm) {
  // The base64 alphabet has no character that JSON would need to escape.
  return R"({"type":"audio","data":")" + base64(pcm) + R"("})";
}

std::string stopMessage() {
  return R"({"type":"stop"})";
}

// Alternates level and -level as 16-bit samples, low byte first. Level 1000 over 4 bytes gives E8
// 03 18 FC; with an odd size the last byte stays 0.
std::string squareChunk(std::int16_t level, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    auto sample = static_cast<std::uint16_t>((i / 2) % 2 == 0 ? level : -level);
    out[i] = static_cast<char>(sample & 0xff);
    out[i + 1] = static_cast<char>(sample >> 8);
  }
  return out;
}

std::string silentChunk(std::size_t bytes) {
  return std::string(bytes, '\0');
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&bytes](std::size_t k) {
    // Without the unsigned step, a byte from 0x80 up could be sign-extended and spill into its
    // neighbours' bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A single byte fills two characters, the second padded with zero bits: "M" (0x4D) gives indexes
  // 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace zemlo::test
