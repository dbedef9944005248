#pragma once
// Everything between the listening socket and the endpoint handlers: route
// table, CORS and access-log middleware, JSON replies, the health endpoint.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace zemlo {

// Exact-path routes; the handler checks the method itself.
class ServeMux {
 public:
  void handle(std::string path, http::Handler handler);
  http::Handler handler() const;

 private:
  std::map<std::string, http::Handler, std::less<>> routes_;
};

// Records the status a handler sets, for the access log.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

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

// Compact wire JSON and one line feed; a failed write is ignored.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeError(http::ResponseWriter& w, int status, std::string_view message);

boost::asio::awaitable<void> healthHandler(http::ResponseWriter& w, http::Request& r);

// The HTTP layer's own reply for a path without a route.
void writeNotFound(http::ResponseWriter& w);

// Serves on 127.0.0.1 and, where the machine has it, ::1, on one event-loop
// thread (the caller's). Returns only when serving cannot start.
Status serveLoopback(const std::string& portText, http::Handler handler);

}  // namespace zemlo
