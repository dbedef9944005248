#pragma once
// The layer under a Beast WebSocket stream: a socket or a TLS stream, with
// three changes that the connection's semantics need.
//  - Bytes read ahead while the upgrade request was parsed come first.
//  - Every finished write is announced, so a close frame can be known sent
//    without waiting for the peer's echo.
//  - The closing handshake's teardown closes the connection at once: after
//    the close frames, zemlo never waits for the peer's TCP close or TLS
//    close_notify, which a peer may never send.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace zemlo::platform::ws_detail {

template <class Next>
class Transport {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  requires std::is_constructible_v<Next, Args...>
  explicit Transport(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Transport(Transport&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Bytes that arrived before the stream took over; read before the socket.
  void setReadAhead(std::string bytes) { readAhead_ = std::move(bytes); }

  // Runs after each write to the peer finishes, with its result.
  std::function<void(boost::beast::error_code)> afterWrite;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& out) {
          if (readAhead_.empty()) {
            next_.async_read_some(out, std::move(handler));
            return;
          }
          std::size_t n = boost::asio::buffer_copy(out, boost::asio::buffer(readAhead_));
          readAhead_.erase(0, n);
          boost::asio::post(get_executor(), boost::beast::bind_front_handler(
                                                std::move(handler), boost::beast::error_code{}, n));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& in) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          auto done = boost::asio::bind_executor(
              ex,
              [this, h = std::move(handler)](boost::beast::error_code ec, std::size_t n) mutable {
                if (afterWrite) afterWrite(ec);
                std::move(h)(ec, n);
              });
          if (gathers(in)) {
            next_.async_write_some(boost::asio::buffer(gathered_), std::move(done));
          } else {
            next_.async_write_some(in, std::move(done));
          }
        },
        token, buffers);
  }

  // Found by Beast through argument-dependent lookup in place of its own
  // teardown, which waits for the peer.
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, Transport& t, Handler&& handler) {
    t.closeNow();
    boost::asio::post(t.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                       boost::beast::error_code{}));
  }

 private:
  // FIN after what was written, then the descriptor goes.
  void closeNow() {
    auto& socket = boost::beast::get_lowest_layer(next_);
    boost::beast::error_code ignored;
    socket.shutdown(socket.shutdown_send, ignored);
    socket.close(ignored);
  }

  // TLS writes only the first buffer of a sequence per call, so a frame's
  // header and payload would go as two records and two system calls: the
  // pieces of one frame are copied into one buffer first.
  template <class Buffers>
  bool gathers(const Buffers& in) {
    if constexpr (std::is_base_of_v<boost::asio::socket_base, Next>) {
      return false;  // a socket writes a sequence in one call
    } else {
      constexpr std::size_t kMostGathered = 16 * 1024;  // one TLS record
      std::size_t pieces = 0, size = 0;
      for (auto it = boost::asio::buffer_sequence_begin(in);
           it != boost::asio::buffer_sequence_end(in); ++it) {
        boost::asio::const_buffer piece(*it);
        pieces += piece.size() > 0;
        size += piece.size();
      }
      if (pieces < 2 || size > kMostGathered) return false;
      gathered_.resize(size);
      boost::asio::buffer_copy(boost::asio::buffer(gathered_), in);
      return true;
    }
  }

  Next next_;
  std::string readAhead_;
  std::string gathered_;  // the current write, when gathered
};

}  // namespace zemlo::platform::ws_detail
