#pragma once
// A small blocking HTTP/1.1 client for tests. Every operation has a time
// limit, so a server that stalls fails the test instead of hanging it.
// Failures throw std::runtime_error naming the step.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/aliases.h"

namespace zemlo::test {

inline constexpr std::chrono::milliseconds kHttpTimeout{5000};

using platform::HeaderList;  // headers in the order they came or go

struct HttpResponse {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool keepAlive = false;

  // The first value, "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct RawReply {
  std::string data;
  bool closed = false;  // the peer closed before the time limit
};

// One connection that stays open for several requests.
class HttpConnection {
 public:
  // address is a literal ("127.0.0.1", "::1"); nothing is looked up.
  explicit HttpConnection(std::uint16_t port, std::string_view address = "127.0.0.1",
                          std::chrono::milliseconds timeout = kHttpTimeout);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends Host unless headers carry one, and Content-Length for a body unless
  // headers carry Content-Length or Transfer-Encoding.
  HttpResponse request(std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});

  // For requests the helper above cannot express (bodies sent in parts,
  // malformed heads, pipelining).
  void writeRaw(std::string_view bytes);
  HttpResponse readResponse(bool replyToHead = false);
  // Everything that arrives until the peer closes or timeout passes.
  RawReply readUntilClose(std::chrono::milliseconds timeout = kHttpTimeout);

  const std::string& hostHeader() const { return host_; }
  boost::beast::tcp_stream& stream() { return stream_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
  std::chrono::milliseconds timeout_;
};

// One request on a fresh connection.
HttpResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         const HeaderList& headers = {}, std::string_view body = {});

// Sends bytes as they are, then collects everything until the peer closes
// or timeout passes.
RawReply rawExchange(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds timeout = kHttpTimeout,
                     std::string_view address = "127.0.0.1");

// The outcome of a TCP connect; success is an empty error code.
boost::system::error_code tryConnect(const boost::asio::ip::address& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout = kHttpTimeout);

}  // namespace zemlo::test
