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

http::Handler corsMiddleware(http::Handler next);
http::Handler loggingMiddleware(http::Handler next);

// Compact wire JSON and one line feed; a failed write is ignored.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void writeError(http::ResponseWriter& w, int status, std::string_view message);

boost::asio::awaitable<void> healthHandler(http::ResponseWriter& w, http::Request& r);

// The HTTP layer's own reply for a path without a route.
void writeNotFound(http::ResponseWriter& w);

// Serves on 127.0.0.1 and, where the machine has it, ::1, with a thread per
// core. Returns only when serving cannot start.
Status serveLoopback(const std::string& portText, http::Handler handler);

}  // namespace zemlo
