#pragma once
// A small HTTP/1.1 server on Beast: keep-alive, one coroutine per connection,
// no time-outs. It runs on its io_context's one thread, so connections need
// no strand. Handlers see a Go-like reply writer that buffers the reply and
// can hand the raw connection over (for WebSocket).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zemlo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Fields = beast::http::fields;
using RequestHead = beast::http::request_header<>;

// A watch on the peer's side of a connection (see BodySource::watchPeer);
// destroying it ends the watch.
class PeerWatch {
 public:
  PeerWatch() = default;
  explicit PeerWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~PeerWatch() {
    if (stop_) stop_();
  }
  PeerWatch(PeerWatch&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  PeerWatch& operator=(PeerWatch&&) = delete;

  // False when nothing is watched (the connection could not be watched).
  bool active() const { return static_cast<bool>(stop_); }

 private:
  std::function<void()> stop_;
};

// The request body as it arrives from the peer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to out.size() bytes; 0 bytes without an error is the end.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<char> out) = 0;

  // For a handler that, the body read to its end, waits on something else:
  // onGone runs once, on the connection's executor, when the peer closes or
  // resets the connection meanwhile. Bytes of a next request arriving first
  // end the watch without a call. Inactive when the body has not been read
  // to its end, or when the source is not a connection.
  virtual PeerWatch watchPeer(std::function<void()> onGone) {
    (void)onGone;
    return {};
  }
};

struct Request {
  RequestHead head;
  std::string path;      // percent-decoded, without the query
  std::string rawQuery;  // after "?", undecoded
  std::string remote;    // "ip:port" of the peer
  BodySource* body = nullptr;

  std::string_view method() const { return head.method_string(); }
  // The first value of a header, "" when absent.
  std::string_view header(std::string_view name) const;
  // The whole body, failing once it exceeds limit bytes.
  asio::awaitable<Result<std::string>> readAll(std::size_t limit);
  // BodySource::watchPeer, inactive without a body.
  PeerWatch watchPeer(std::function<void()> onGone) {
    return body != nullptr ? body->watchPeer(std::move(onGone)) : PeerWatch();
  }
};

// The raw connection after a hand-over, with whatever the server had
// already read past the request head.
struct Hijacked {
  tcp::socket socket;
  beast::flat_buffer buffered;
};

inline constexpr std::string_view kHijackUnsupported =
    "underlying ResponseWriter does not support Hijack";

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the reply; changes after the status is written are ignored.
  virtual Fields& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends to the body; writes status 200 first when none was written.
  virtual void write(std::string_view data) = 0;
  // Takes over the connection; the server then leaves it alone.
  virtual Result<std::unique_ptr<Hijacked>> hijack() { return Error(std::string(kHijackUnsupported)); }
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Decodes the path and splits off the query of a request target; fails on
// a target that is neither origin-form nor absolute-form, or on a bad escape.
Status parseTarget(std::string_view target, std::string& path, std::string& rawQuery);

class Server {
 public:
  Server(asio::io_context& ioc, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; the error text names the address.
  Status listen(const tcp::endpoint& endpoint);
  // Starts accepting on every listening socket.
  void start();
  // Serves one connection until it closes: what the accept loop runs for
  // each peer, open to harnesses that bring their own connection.
  asio::awaitable<void> serve(tcp::socket socket);
  // Where it listens (port 0 asks the system for a free one).
  std::vector<tcp::endpoint> localEndpoints() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zemlo::http
