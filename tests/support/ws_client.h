#pragma once
// A blocking WebSocket client for zemlo's live stream on a loopback port,
// plain ws. Every call has a time limit, so a stalled server fails the test
// instead of hanging it. A receive that runs out of time leaves its read in
// flight, so the connection stays usable and the next receive picks it up.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/wait.h"

namespace zemlo::test {

inline constexpr std::string_view kStreamPath = "/v1/stream";

struct WsEvent {
  enum class Kind { kMessage, kClosed, kTimeout };
  Kind kind = Kind::kTimeout;
  std::string data;  // kMessage
  bool binary = false;
  // kClosed: the peer's close code, nullopt when the connection ended
  // without a close frame (then error says how it ended).
  std::optional<int> closeCode;
  std::string closeReason;
  std::string error;

  bool isMessage() const { return kind == Kind::kMessage; }
  bool isClosed() const { return kind == Kind::kClosed; }
  bool timedOut() const { return kind == Kind::kTimeout; }
  // For failure messages.
  std::string describe() const;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port and asks for the upgrade, with an Origin
  // header when origin is given. A refusal with an HTTP reply is not an
  // error: upgraded() is false and status() holds the reply's status.
  // Throws std::runtime_error when there is no HTTP answer at all.
  explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                    std::string_view target = kStreamPath,
                    std::chrono::milliseconds timeout = kWaitLimit);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool upgraded() const { return status_ == 101; }
  int status() const { return status_; }
  const std::string& refusalBody() const { return refusalBody_; }

  // Throw std::runtime_error when the write fails or runs out of time.
  void sendText(std::string_view text);
  void sendBinary(std::string_view data);

  WsEvent receive(std::chrono::milliseconds timeout = kWaitLimit);
  // Messages until the connection ends; the last event is the ending (or
  // a time-out when it did not end within timeout).
  std::vector<WsEvent> receiveUntilClosed(std::chrono::milliseconds timeout = kWaitLimit);

  // Sends a close frame and waits for the close handshake; returns the
  // outcome ("" when it completed). Messages still arriving are dropped.
  std::string close(int code, std::string_view reason = {});
  // Vanishes: closes the socket with no close frame.
  void dropTcp();
  // Ends the sending direction only (TCP FIN, no close frame); what the
  // server writes afterwards can still be received.
  void shutdownSend();

  // Every message received so far, in order.
  const std::vector<std::string>& transcript() const { return transcript_; }

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  template <class Start>
  std::optional<boost::system::error_code> run(Start&& start, std::chrono::milliseconds limit);
  bool runUntil(const std::optional<boost::system::error_code>& done,
                std::chrono::steady_clock::time_point deadline);
  void write(std::string_view data, bool binary);
  void abandon();

  boost::asio::io_context ioc_;
  Stream ws_;
  std::chrono::milliseconds timeout_;
  int status_ = 0;
  std::string refusalBody_;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  std::optional<boost::system::error_code> readResult_;
  std::optional<WsEvent> ended_;
  std::vector<std::string> transcript_;
};

// Client messages of the stream.
std::string startMessage();
std::string audioMessage(std::string_view pcm);
std::string stopMessage();

// 16-bit little-endian PCM. A chunk of samples alternating between +level
// and -level has an RMS of exactly level; zeros are silent.
std::string squareChunk(std::int16_t level, std::size_t bytes = 3200);
inline std::string loudChunk(std::size_t bytes = 3200) {
  return squareChunk(1000, bytes);
}
std::string silentChunk(std::size_t bytes = 3200);

// Standard base64 with padding, written here so the checks do not lean on
// the encoder under test.
std::string base64(std::string_view bytes);

}  // namespace zemlo::test
