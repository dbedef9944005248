#include "support/http_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

#include "support/secret_watch.h"

namespace zemlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs one asynchronous operation to its end; the stream's expiry turns a
// stall into beast::error::timeout.
template <class Start>
error_code runOp(asio::io_context& ioc, Start&& start) {
  error_code result = asio::error::would_block;
  start([&result](error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

tcp::endpoint endpointFor(std::string_view address, std::uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("not an IP address: " + std::string(address));
  return tcp::endpoint(addr, port);
}

[[noreturn]] void fail(std::string_view what, const error_code& ec) {
  throw std::runtime_error(std::string(what) + ": " + ec.message());
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}

HttpConnection::HttpConnection(std::uint16_t port, std::string_view address,
                               std::chrono::milliseconds timeout)
    : stream_(ioc_), timeout_(timeout) {
  auto ep = endpointFor(address, port);
  host_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(port)
                               : ep.address().to_string() + ":" + std::to_string(port);
  stream_.expires_after(timeout_);
  auto ec = runOp(ioc_, [&](auto handler) { stream_.async_connect(ep, handler); });
  if (ec) fail("connect " + host_, ec);
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target,
                                     const HeaderList& headers, std::string_view body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hasHost = false, hasLength = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Host")) hasHost = true;
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
      hasLength = true;
    }
    req.insert(name, value);
  }
  if (!hasHost) req.set(bhttp::field::host, host_);
  req.body() = std::string(body);
  if (!hasLength && !body.empty()) req.content_length(body.size());

  stream_.expires_after(timeout_);
  auto ec = runOp(ioc_, [&](auto handler) { bhttp::async_write(stream_, req, handler); });
  if (ec) fail("write " + std::string(method) + " " + std::string(target), ec);
  return readResponse(beast::iequals(method, "HEAD"));
}

void HttpConnection::writeRaw(std::string_view bytes) {
  stream_.expires_after(timeout_);
  auto ec = runOp(ioc_, [&](auto handler) {
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler);
  });
  if (ec) fail("write raw bytes", ec);
}

HttpResponse HttpConnection::readResponse(bool replyToHead) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 32);
  if (replyToHead) parser.skip(true);
  stream_.expires_after(timeout_);
  auto ec =
      runOp(ioc_, [&](auto handler) { bhttp::async_read(stream_, buffer_, parser, handler); });
  if (ec) fail("read response from " + host_, ec);
  auto& msg = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(msg.result_int());
  out.headers = msg.base();
  out.body = std::move(msg.body());
  out.keepAlive = msg.keep_alive();
  expectNoSecret(out.body, "a reply body");
  for (const auto& field : msg.base()) expectNoSecret(field.value(), "a reply header");
  return out;
}

RawReply HttpConnection::readUntilClose(std::chrono::milliseconds timeout) {
  RawReply reply;
  // Bytes read past the last response belong to this data too.
  reply.data = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  stream_.expires_after(timeout);
  for (;;) {
    char buf[4096];
    std::size_t got = 0;
    auto ec = runOp(ioc_, [&](auto handler) {
      stream_.async_read_some(asio::buffer(buf, sizeof buf),
                              [&got, handler](error_code e, std::size_t n) mutable {
                                got = n;
                                handler(e);
                              });
    });
    reply.data.append(buf, got);
    if (ec) {
      reply.closed = ec != beast::error::timeout;
      expectNoSecret(reply.data, "a raw reply");
      return reply;
    }
  }
}

HttpResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body) {
  HttpConnection conn(port);
  return conn.request(method, target, headers, body);
}

RawReply rawExchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout,
                     std::string_view address) {
  HttpConnection conn(port, address, timeout);
  conn.writeRaw(bytes);
  return conn.readUntilClose(timeout);
}

error_code tryConnect(const asio::ip::address& address, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(timeout);
  return runOp(ioc,
               [&](auto handler) { stream.async_connect(tcp::endpoint(address, port), handler); });
}

}  // namespace zemlo::test
