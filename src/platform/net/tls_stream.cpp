#include "platform/net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zemlo::platform {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The socket as OpenSSL sees it: reads come from the input buffer, which
// the stream fills; writes go to the socket. The descriptor is set before
// each call into OpenSSL, so a moved or closed socket is never written
// through.
struct SocketIo {
  // A cloud's event in one read, a large record in a few.
  static constexpr std::size_t kInputBytes = 4096;

  int fd = -1;
  int error = 0;  // errno of the last failed send
  std::size_t begin = 0, end = 0;
  char input[kInputBytes];
};

SocketIo& ioOf(BIO* bio) {
  return *static_cast<SocketIo*>(BIO_get_data(bio));
}

int readInput(BIO* bio, char* out, std::size_t size, std::size_t* got) {
  SocketIo& io = ioOf(bio);
  BIO_clear_retry_flags(bio);
  if (io.begin == io.end) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::size_t n = std::min(size, io.end - io.begin);
  std::memcpy(out, io.input + io.begin, n);
  io.begin += n;
  *got = n;
  return 1;
}

int writeSocket(BIO* bio, const char* in, std::size_t size, std::size_t* put) {
  SocketIo& io = ioOf(bio);
  BIO_clear_retry_flags(bio);
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // Asio sets SO_NOSIGPIPE on the socket instead
#endif
  ssize_t n = ::send(io.fd, in, size, kFlags);
  if (n >= 0) {
    *put = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    io.error = errno;
  }
  return 0;
}

long controlSocket(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int destroySocketIo(BIO* bio) {
  delete static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zemlo socket");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, readInput);
    BIO_meth_set_write_ex(m, writeSocket);
    BIO_meth_set_ctrl(m, controlSocket);
    BIO_meth_set_destroy(m, destroySocketIo);
    return m;
  }();
  return method;
}

error_code lastSslError() {
  return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
}

[[noreturn]] void throwSslError(const char* what) {
  throw boost::system::system_error(lastSslError(), what);
}

}  // namespace

TlsStream::TlsStream(socket_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throwSslError("tls");
  BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) throwSslError("tls");
  BIO_set_data(bio, new SocketIo);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  error_code ignored;
  socket_.non_blocking(true, ignored);
  SSL_set_connect_state(ssl_.get());
  // All that the input buffer holds at once, not a record header first.
  SSL_set_read_ahead(ssl_.get(), 1);
  // A renegotiation would make a write wait for a read; no cloud asks for one.
  SSL_set_options(ssl_.get(), SSL_OP_NO_RENEGOTIATION);
  // Record buffers are given back once empty, so an open session between
  // two messages, or a kept connection, holds none, whatever its context.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::Attempt TlsStream::attempt(Step step, void* data, std::size_t size) {
  if (!socket_.is_open()) return Attempt::failed(asio::error::bad_descriptor);
  if (step != Step::handshake && size == 0) return Attempt::failed({});
  SSL* ssl = ssl_.get();
  SocketIo& io = ioOf(SSL_get_rbio(ssl));
  io.fd = socket_.native_handle();
  io.error = 0;
  ERR_clear_error();
  std::size_t bytes = 0;
  int rc = 0;
  switch (step) {
    case Step::handshake:
      rc = SSL_do_handshake(ssl);
      break;
    case Step::read:
      rc = SSL_read_ex(ssl, data, size, &bytes);
      break;
    case Step::write:
      rc = SSL_write_ex(ssl, data, size, &bytes);
      break;
  }
  if (rc == 1) return Attempt{Wait::none, {}, bytes};
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return Attempt::waitFor(Wait::read);
    case SSL_ERROR_WANT_WRITE:
      return Attempt::waitFor(Wait::write);
    case SSL_ERROR_ZERO_RETURN:
      return Attempt::failed(asio::error::eof);
    case SSL_ERROR_SSL:
      return Attempt::failed(lastSslError());
    case SSL_ERROR_SYSCALL:
      if (io.error != 0) {
        return Attempt::failed(error_code(io.error, asio::error::get_system_category()));
      }
      if (ERR_peek_error() != 0) return Attempt::failed(lastSslError());
      return Attempt::failed(asio::ssl::error::unspecified_system_error);
    default:
      return Attempt::failed(asio::ssl::error::unexpected_result);
  }
}

asio::mutable_buffer TlsStream::inputSpace() {
  SocketIo& io = ioOf(SSL_get_rbio(ssl_.get()));
  // OpenSSL asks for more only once it has taken all there was, but a
  // buffer with no room left would read nothing forever.
  if (io.begin > 0) {
    std::memmove(io.input, io.input + io.begin, io.end - io.begin);
    io.end -= io.begin;
    io.begin = 0;
  }
  return asio::buffer(io.input + io.end, SocketIo::kInputBytes - io.end);
}

error_code TlsStream::tookInput(error_code ec, std::size_t bytes) {
  ioOf(SSL_get_rbio(ssl_.get())).end += bytes;
  // The peer's end of the connection without its close_notify first.
  const bool closeNotified = (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
  if (ec == asio::error::eof && !closeNotified) return asio::ssl::error::stream_truncated;
  return ec;
}

}  // namespace zemlo::platform
