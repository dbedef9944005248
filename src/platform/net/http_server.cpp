/*
 * Accepts TCP connections and runs one coroutine for each, which serves requests in turn until the
 * peer leaves, keep-alive ends or a handler takes the socket. For each request the head is parsed,
 * the handler fills a ServerWriter, the rest of the body is drained, and then the buffered reply
 * goes out, since the drain helps decide whether the connection stays. One flat_buffer lives as
 * long as the connection, as it may already hold bytes of the next request. Call listen before
 * start, which spawns accept loops just for the acceptors present at that moment.
 */
#include "platform/net/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <vector>

#include "platform/async/aliases.h"
#include "platform/net/http_request.h"
#include "platform/net/net_error.h"
#include "platform/sys/logger.h"

namespace zemlo::http {
namespace bhttp = beast::http;
using asio::awaitable;
using platform::noThrow;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool isBodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Buffers the reply until the handler returns; the server then sends it.
class ServerWriter final : public ResponseWriter {
 public:
  ServerWriter(tcp::socket& socket, beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer) {}

  Fields& header() override { return status_ == 0 ? fields_ : discarded_; }

  void writeHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status;
    // header() hands out fields_ until now, and a caller may have kept that reference; this copy
    // freezes what is sent, while later calls to header() get discarded_.
    sent_ = fields_;
  }

  void write(std::string_view data) override {
    if (hijacked_) return;
    if (status_ == 0) writeHeader(200);
    body_.append(data);
  }

  Result<std::unique_ptr<Hijacked>> hijack() override {
    if (hijacked_) return Error("http: connection has been hijacked");
    hijacked_ = true;
    // The moves empty the connection loop's own socket and buffer, so bytes already read past the
    // head, such as the first frames of another protocol, go along with the socket.
    return std::make_unique<Hijacked>(Hijacked{std::move(socket_), std::move(buffer_)});
  }

  bool hijacked() const { return hijacked_; }
  // A handler that wrote nothing at all still gets a 200 reply, with the headers as they stand
  // when it returns.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Fields& sentFields() const { return status_ == 0 ? fields_ : sent_; }
  std::string& body() { return body_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Fields fields_, sent_, discarded_;
  int status_ = 0;
  std::string body_;
  bool hijacked_ = false;
};

awaitable<void> sendReply(tcp::socket& socket, ServerWriter& w, const RequestParser& parser,
                          bool keepAlive) {
  int status = w.status();
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status),
                                          parser.get().version()};
  // insert, unlike set, keeps repeated names, so two Set-Cookie fields both go out.
  for (const auto& f : w.sentFields()) res.insert(f.name_string(), f.value());
  // Set after the handler's fields are copied, so the Connection header agrees with what serveOne
  // then does with the socket.
  res.keep_alive(keepAlive);
  if (isBodylessStatus(status)) {
    // Such a status has no body on the wire: what the handler wrote stays behind in the writer,
    // and a length it set is removed.
    res.erase(bhttp::field::content_length);
  } else {
    res.body() = std::move(w.body());
    res.prepare_payload();
  }
  if (parser.get().method() == bhttp::verb::head) {
    // HEAD is answered with the headers worked out above, including the Content-Length of the body
    // the handler wrote, while empty_body keeps the bytes themselves from following.
    bhttp::response<bhttp::empty_body> head{std::move(res.base())};
    co_await bhttp::async_write(socket, head, noThrow);
  } else {
    co_await bhttp::async_write(socket, res, noThrow);
  }
}

awaitable<void> sendPlainError(tcp::socket& socket, bhttp::status status) {
  // Version 11 is fixed, since a request that failed to parse may not have given one.
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() =
      std::to_string(static_cast<int>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  co_await bhttp::async_write(socket, res, noThrow);
}

// Closes our side gracefully: the peer first reads our reply, then we give
// it a moment to stop sending so the kernel does not answer with a reset.
awaitable<void> closeGracefully(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(socket.get_executor(), std::chrono::milliseconds(500));
  // The timer may already be due when the peer's end of stream wakes us;
  // its handler then runs after the socket is gone and must not touch it.
  auto over = std::make_shared<bool>(false);
  linger.async_wait([&socket, over](beast::error_code ec) {
    beast::error_code ignore;
    if (!ec && !*over) socket.cancel(ignore);
  });
  char scratch[4096];
  // Discards input until the peer's end of stream, an error or the timer's cancel. The 500 ms
  // bound the whole wait, not each read, so a peer that keeps sending cannot prolong it.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), noThrow);
    if (ec) break;
  }
  *over = true;
  linger.cancel();
  socket.close(ignored);
}

bhttp::status statusForParseError(beast::error_code ec) {
  return ec == bhttp::error::header_limit ? bhttp::status::request_header_fields_too_large
                                          : bhttp::status::bad_request;
}

}  // namespace

struct Server::Impl {
  asio::io_context& ioc;
  Handler handler;
  // Held by pointer, so that the reference each acceptLoop keeps stays valid when the vector
  // grows.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  awaitable<void> acceptLoop(tcp::acceptor& acceptor);
  awaitable<void> serveConnection(tcp::socket socket);
  // Serves one request; returns whether the connection stays open.
  awaitable<bool> serveOne(tcp::socket& socket, beast::flat_buffer& buffer,
                           const std::string& remote);
};

awaitable<void> Server::Impl::acceptLoop(tcp::acceptor& acceptor) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(ioc, noThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait, then try again.
      platform::logf("http: Accept error: %s; retrying in %s",
                     platform::systemErrorText(ec).c_str(),
                     (std::to_string(backoff.count()) + "ms").c_str());
      asio::steady_timer wait(acceptor.get_executor(), backoff);
      co_await wait.async_wait(noThrow);
      // Doubles from 5 ms through 10 and 20 up to 640, then stays at 1000; a successful accept
      // sets it back to 5.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    tcp::socket socket(std::move(peer));
    // Replies and stream messages go out at once, not after a delayed ack.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // The socket moves into the new coroutine, so this loop can accept the next peer at once, and
    // a socket still held there closes when serveConnection ends.
    asio::co_spawn(executor, serveConnection(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::Impl::serveConnection(tcp::socket socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpointText(peer);
  beast::flat_buffer buffer;
  bool open = true;
  while (open && socket.is_open()) {
    open = co_await serveOne(socket, buffer, remote);
  }
}

awaitable<bool> Server::Impl::serveOne(tcp::socket& socket, beast::flat_buffer& buffer,
                                       const std::string& remote) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, noThrow);
  if (ec) {
    // A peer that left between requests or in the middle of a head gets no error reply, as nobody
    // is there to read it.
    bool peerGone = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == bhttp::error::partial_message;
    if (!peerGone && ec != asio::error::operation_aborted) {
      co_await sendPlainError(socket, statusForParseError(ec));
      co_await closeGracefully(socket);
    }
    co_return false;
  }

  Request req;
  // Copied, not moved: the parser's own head is read again later for the expect header, the
  // version, the method and keep-alive.
  req.head = parser.get().base();
  req.remote = remote;
  if (parseTarget(req.head.target(), req.path, req.rawQuery).has_value()) {
    co_await sendPlainError(socket, bhttp::status::bad_request);
    co_await closeGracefully(socket);
    co_return false;
  }
  ServerBody body(socket, buffer, parser, wantsContinue(parser));
  req.body = &body;
  ServerWriter writer(socket, buffer);

  std::exception_ptr failure;
  try {
    co_await handler(writer, req);
  } catch (...) {
    failure = std::current_exception();
  }
  // Checked before failure, because the socket now belongs to the handler's side and must be
  // neither closed nor written to here.
  if (writer.hijacked()) co_return false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      platform::logf("http: panic serving %s: %s", remote.c_str(), e.what());
    } catch (...) {
      platform::logf("http: panic serving %s", remote.c_str());
    }
    // The buffered reply is dropped, so the peer sees the connection close and not a half-built
    // answer.
    socket.close(ec);
    co_return false;
  }

  // Awaited on its own line: g++ 12 miscompiles co_await inside a condition.
  bool drained = co_await drainBody(body, parser);
  // Keeping the connection takes both the client's wish and a body read to its end; otherwise
  // leftover body bytes would be parsed as the head of the next request.
  bool keepAlive = parser.get().keep_alive() && drained;
  co_await sendReply(socket, writer, parser, keepAlive);
  if (!keepAlive) co_await closeGracefully(socket);
  co_return keepAlive;
}

Server::Server(asio::io_context& ioc, Handler handler)
    : impl_(std::make_unique<Impl>(Impl{ioc, std::move(handler), {}})) {}

Server::~Server() = default;

Status Server::listen(const tcp::endpoint& endpoint) {
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
  beast::error_code ec;
  const char* step = "socket";
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // The comma sets step just before its call, so the first failure is reported under its own name
  // and the later calls are skipped. A failing reuse_address still counts as "socket".
  if (!ec) step = "bind", acceptor->bind(endpoint, ec);
  if (!ec) step = "listen", acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error(
        "listen tcp " + endpointText(endpoint) + ": " + step + ": " + platform::systemErrorText(ec),
        ec);
  }
  impl_->acceptors.push_back(std::move(acceptor));
  return std::nullopt;
}

void Server::start() {
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(acceptor->get_executor(), impl_->acceptLoop(*acceptor), asio::detached);
  }
}

// Hands back the inner awaitable and is no coroutine itself. The Server must outlive it, since
// serveOne calls the handler held in impl_.
awaitable<void> Server::serve(tcp::socket socket) {
  return impl_->serveConnection(std::move(socket));
}

std::vector<tcp::endpoint> Server::localEndpoints() const {
  std::vector<tcp::endpoint> out;
  for (const auto& acceptor : impl_->acceptors) {
    beast::error_code ec;
    auto ep = acceptor->local_endpoint(ec);
    if (!ec) out.push_back(ep);
  }
  return out;
}

}  // namespace zemlo::http
