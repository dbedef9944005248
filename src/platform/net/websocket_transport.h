#pragma once
// The layer under a Beast WebSocket stream: a socket or a TLS stream, with
// the changes that the connection's semantics and its cost need.
//  - Bytes read ahead while the upgrade request was parsed come first.
//  - Every finished write is announced, so a close frame can be known sent
//    without waiting for the peer's echo.
//  - The closing handshake's teardown closes the connection at once: after
//    the close frames, zemlo never waits for the peer's TCP close or TLS
//    close_notify, which a peer may never send.
//  - A write is tried at once without blocking and, when it goes through,
//    completes there: no turn of the event loop per message.
//  - A plain socket is read through a buffer that holds a whole audio
//    message, so a message costs one socket read, not one for Beast's frame
//    header, one for the rest and one that finds nothing.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zemlo::platform::ws_detail {

// What a plain socket's reads have brought and Beast has not yet taken. The
// pending socket read holds it too, so a read that ends after the transport
// is gone touches only this.
struct ReadInput {
  // A 100 ms audio message and its frame header, with room to spare, so a
  // read that takes all there was can tell so.
  static constexpr std::size_t kBytes = 6 * 1024;

  char bytes[kBytes];
  std::size_t begin = 0, end = 0;
  bool transportGone = false;
  // Set while a socket read's completion runs: the one request Beast makes
  // from inside it (the rest of a frame) is served at once.
  bool mayServeNow = false;

  std::size_t take(const auto& out) {
    std::size_t n = boost::asio::buffer_copy(out, boost::asio::buffer(bytes + begin, end - begin));
    begin += n;
    return n;
  }
};

template <class Next>
class Transport {
  static constexpr bool kPlainSocket = std::is_base_of_v<boost::asio::socket_base, Next>;

 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  requires std::is_constructible_v<Next, Args...>
  explicit Transport(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Transport(Transport&&) = default;
  ~Transport() {
    if (input_) input_->transportGone = true;
  }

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
          if (!readAhead_.empty()) {
            std::size_t n = boost::asio::buffer_copy(out, boost::asio::buffer(readAhead_));
            readAhead_.erase(0, n);
            return completeLater(std::move(handler), n);
          }
          if constexpr (kPlainSocket) {
            readBuffered(out, std::move(handler));
          } else {
            next_.async_read_some(out, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& in) {
          if (!gathers(in)) return this->writeSome(in, std::move(handler));
          // Joined on the stack: only a write that must wait keeps a copy.
          char joined[kMostGathered];
          std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(joined), in);
          this->writeSome(boost::asio::const_buffer(joined, size), std::move(handler), true);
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
  template <class Handler>
  void completeLater(Handler&& handler, std::size_t n) {
    boost::asio::post(get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                       boost::beast::error_code{}, n));
  }

  template <class Buffers, class Handler>
  void readBuffered(const Buffers& out, Handler&& handler) {
    if (!input_) input_ = std::make_shared<ReadInput>();
    ReadInput& in = *input_;
    if (in.begin < in.end) {
      std::size_t n = in.take(out);
      if (!in.mayServeNow) return completeLater(std::forward<Handler>(handler), n);
      in.mayServeNow = false;
      return std::forward<Handler>(handler)(boost::beast::error_code{}, n);
    }
    in.begin = in.end = 0;
    next_.async_read_some(boost::asio::buffer(in.bytes, ReadInput::kBytes),
                          [input = input_, out, h = std::forward<Handler>(handler)](
                              boost::beast::error_code ec, std::size_t got) mutable {
                            if (input->transportGone)
                              return std::move(h)(boost::asio::error::operation_aborted, 0);
                            input->end = got;
                            std::size_t n = got > 0 ? input->take(out) : 0;
                            input->mayServeNow = true;
                            std::move(h)(ec, n);
                            input->mayServeNow = false;
                          });
  }

  // Tries the write without blocking and completes at once when it went
  // through (wholly or in part) or failed; waits only when it would block.
  // Bytes on the caller's stack are copied for the wait.
  template <class Buffers, class Handler>
  void writeSome(const Buffers& in, Handler&& handler, bool onStack = false) {
    boost::beast::error_code ec;
    std::size_t n = tryWrite(in, ec);
    if (ec != boost::asio::error::would_block) {
      if (afterWrite) afterWrite(ec);
      return std::forward<Handler>(handler)(ec, n);
    }
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    auto done = boost::asio::bind_executor(
        ex, [this, h = std::forward<Handler>(handler)](boost::beast::error_code e,
                                                       std::size_t written) mutable {
          std::string().swap(waiting_);
          if (afterWrite) afterWrite(e);
          std::move(h)(e, written);
        });
    if constexpr (std::is_same_v<Buffers, boost::asio::const_buffer>) {
      if (onStack) {
        // OpenSSL takes the same bytes again, from a copy that outlives this call.
        waiting_.assign(static_cast<const char*>(in.data()), in.size());
        return next_.async_write_some(boost::asio::buffer(waiting_), std::move(done));
      }
    }
    next_.async_write_some(in, std::move(done));
  }

  template <class Buffers>
  std::size_t tryWrite(const Buffers& in, boost::beast::error_code& ec) {
    if constexpr (kPlainSocket) {
      if (!next_.non_blocking()) next_.non_blocking(true, ec);
      if (ec) return 0;
      return next_.write_some(in, ec);
    } else {
      return next_.tryWriteSome(in, ec);
    }
  }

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
  static constexpr std::size_t kMostGathered = 16 * 1024;  // one TLS record

  template <class Buffers>
  static bool gathers(const Buffers& in) {
    if constexpr (kPlainSocket) {
      return false;  // a socket writes a sequence in one call
    } else {
      std::size_t pieces = 0, size = 0;
      for (auto it = boost::asio::buffer_sequence_begin(in);
           it != boost::asio::buffer_sequence_end(in); ++it) {
        boost::asio::const_buffer piece(*it);
        pieces += piece.size() > 0;
        size += piece.size();
      }
      return pieces >= 2 && size <= kMostGathered;
    }
  }

  Next next_;
  std::string readAhead_;
  std::shared_ptr<ReadInput> input_;  // plain sockets only, made at the first read
  std::string waiting_;               // a joined write's bytes while it waits for the socket
};

}  // namespace zemlo::platform::ws_detail
