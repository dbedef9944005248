#pragma once
// A client TLS connection with no record buffers of its own. Asio's TLS
// stream keeps four record-sized buffers per connection between OpenSSL and
// the socket (about 68 KiB, all touched). Here OpenSSL writes to the socket
// itself, its record buffers are given back while idle, and what it reads
// comes through one small input buffer that Asio's socket read fills, so a
// read that finds nothing costs what it costs on a plain socket.
//
// One read and one write may be pending at once, as a WebSocket needs. As
// with a socket, the stream may be destroyed while they wait (they end with
// operation_aborted), but not moved, and a closed socket fails them with
// "bad file descriptor".
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace zemlo::platform {

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  // Throws boost::system::system_error when OpenSSL cannot make the
  // connection's state (out of memory).
  TlsStream(socket_type socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  ~TlsStream() = default;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }
  SSL* native_handle() noexcept { return ssl_.get(); }

  // The client's side of the handshake: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return start<false>(Step::handshake, nullptr, 0, std::forward<Token>(token));
  }

  // Like a socket's: at least one byte, from the first non-empty buffer.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto first = firstPiece<boost::asio::mutable_buffer>(buffers);
    return start<true>(Step::read, first.data(), first.size(), std::forward<Token>(token));
  }

  // One try at writing that never waits: the bytes written, or would_block
  // when OpenSSL or the socket must wait first (then async_write_some).
  template <class Buffers>
  std::size_t tryWriteSome(const Buffers& buffers, boost::system::error_code& ec) {
    auto first = firstPiece<boost::asio::const_buffer>(buffers);
    Attempt a = attempt(Step::write, const_cast<void*>(first.data()), first.size());
    ec = a.wait == Wait::none ? a.ec : make_error_code(boost::asio::error::would_block);
    return a.bytes;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto first = firstPiece<boost::asio::const_buffer>(buffers);
    return start<true>(Step::write, const_cast<void*>(first.data()), first.size(),
                       std::forward<Token>(token));
  }

 private:
  enum class Step { handshake, read, write };
  enum class Wait { none, read, write };
  struct Attempt {
    Wait wait = Wait::none;
    boost::system::error_code ec;
    std::size_t bytes = 0;

    static Attempt waitFor(Wait w) { return Attempt{w, {}, 0}; }
    static Attempt failed(boost::system::error_code e) { return Attempt{Wait::none, e, 0}; }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };

  // One try of the step without blocking: done, or what to wait for.
  Attempt attempt(Step step, void* data, std::size_t size);
  // Room for the next socket read of input, and what came of that read.
  boost::asio::mutable_buffer inputSpace();
  boost::system::error_code tookInput(boost::system::error_code ec, std::size_t bytes);

  template <class Piece, class Buffers>
  static Piece firstPiece(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Piece piece(*it);
      if (piece.size() > 0) return piece;
    }
    return Piece();
  }

  // Tries at once, then again after each socket read or wait that the step
  // asked for; a result ready at the first try is posted, never given inside
  // the initiating call.
  template <bool WithBytes>
  struct Op {
    Op(TlsStream* s, Step st, void* d, std::size_t n) : self(s), step(st), data(d), size(n) {}

    TlsStream* self;
    Step step;
    void* data;
    std::size_t size;
    bool waited = false;
    bool ready = false;
    Attempt result;

    template <class Composed>
    void operator()(Composed& op, boost::system::error_code waitError = {}) {
      if (!ready) result = waitError ? Attempt::failed(waitError) : self->attempt(step, data, size);
      if (result.wait == Wait::none) {
        conclude(op);
      } else if (result.wait == Wait::read && step != Step::write) {
        waited = true;
        self->socket_.async_read_some(self->inputSpace(), std::move(op));
      } else {
        // A write that must read first (not with renegotiation off), or any
        // step the socket's send buffer holds back.
        waited = true;
        self->socket_.async_wait(
            result.wait == Wait::read ? socket_type::wait_read : socket_type::wait_write,
            std::move(op));
      }
    }

    // The socket read of input ended. A cancelled or failed read may come
    // after the stream is gone, so only a read that got bytes or the end of
    // the stream touches it.
    template <class Composed>
    void operator()(Composed& op, boost::system::error_code ec, std::size_t bytes) {
      if (!ec || ec == boost::asio::error::eof) ec = self->tookInput(ec, bytes);
      (*this)(op, ec);
    }

    template <class Composed>
    void conclude(Composed& op) {
      if (waited || ready) return finish(op);
      ready = true;
      boost::asio::post(std::move(op));
    }

    template <class Composed>
    void finish(Composed& op) {
      if constexpr (WithBytes) {
        op.complete(result.ec, result.bytes);
      } else {
        op.complete(result.ec);
      }
    }
  };

  template <bool WithBytes, class Token>
  auto start(Step step, void* data, std::size_t size, Token&& token) {
    using Signature = std::conditional_t<WithBytes, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Op<WithBytes>(this, step, data, size),
                                                        token, socket_);
  }

  socket_type socket_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace zemlo::platform
