#pragma once
// What stands between the listening socket and the routes: the Host and
// Origin checks that keep web pages out, CORS for the allowed origins, and
// the access log.
#include <string_view>

#include "platform/net/http_server.h"

namespace zemlo {

// Records the status a handler sets, for the access log.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  int status = 200;

  http::Fields& header() override { return wrapped_.header(); }
  void writeHeader(int code) override;
  void write(std::string_view data) override { wrapped_.write(data); }
  Result<std::unique_ptr<http::Hijacked>> hijack() override { return wrapped_.hijack(); }

 private:
  http::ResponseWriter& wrapped_;
};

bool isAllowedOrigin(std::string_view origin);
// The rule for requests that spend the account: no origin (not sent by a
// web page) or an allowed one.
bool originMaySpend(std::string_view origin);
// A Host header naming this machine: localhost or *.localhost, 127.0.0.0/8,
// 0.0.0.0 or [::1], with any port; names in any case.
bool isLoopbackHost(std::string_view host);

// Outermost: a request whose Host names another machine (a web page after
// DNS rebinding) is refused before anything else sees it.
http::Handler hostCheck(http::Handler next);
// Around a route that spends the account: a POST from a web page of
// another origin is refused before its body is read.
http::Handler originCheck(http::Handler next);

http::Handler corsMiddleware(http::Handler next);
http::Handler loggingMiddleware(http::Handler next);

}  // namespace zemlo
