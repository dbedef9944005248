#pragma once
// The server's side of a request body: read from the connection through
// Beast's parser, with "100 Continue" sent when the client waits for it, a
// watch on the peer once the body is read, and the drain of what a handler
// left unread. For the connection loop in http_server.cpp; handlers see a
// BodySource.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>

#include "platform/net/http_server.h"

namespace zemlo::http {

using RequestParser = beast::http::request_parser<beast::http::buffer_body>;

class ServerBody final : public BodySource {
 public:
  ServerBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
             bool expectContinue)
      : socket_(socket), buffer_(buffer), parser_(parser), mustContinue_(expectContinue) {}

  asio::awaitable<Result<std::size_t>> read(std::span<char> out) override;
  PeerWatch watchPeer(std::function<void()> onGone) override;

  // True when the client still waits for "100 Continue" before sending.
  bool bodyWithheld() const { return mustContinue_; }
  bool failed() const { return failed_.has_value(); }

 private:
  struct WatchState;

  Error fail(beast::error_code ec);
  static void armWatch(tcp::socket& socket, std::shared_ptr<WatchState> state);

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool mustContinue_;
  std::optional<Error> failed_;
};

// Whether the client waits for "100 Continue" before it sends the body.
bool wantsContinue(const RequestParser& parser);

// Discards what is left of the body, up to a limit; false when the
// connection cannot be kept.
asio::awaitable<bool> drainBody(ServerBody& body, RequestParser& parser);

}  // namespace zemlo::http
