/*
 * Builds the HTTP front: a path table, wrappers that check or log requests, reply writers, and the
 * loop that serves them on loopback. A wrapper takes the next handler and returns a new one that
 * replies itself or awaits next, so the caller's nesting decides the order of the checks. Headers
 * are set before the status, and any body is written last. The returned coroutine lambdas read
 * their captures from the closure, not from the coroutine frame, so a handler must outlive its
 * unfinished calls.
 */
#include "front.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "platform/gotext.h"
#include "platform/logger.h"
#include "platform/text.h"
#include "platform/url.h"
#include "platform/wire_json.h"
#include "upstream.h"

namespace zemlo {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kAllowedOrigins[] = {
    "http://localhost",
    "https://localhost",
    "http://127.0.0.1",
    "https://127.0.0.1",
};

void writeWire(http::ResponseWriter& w, int status, std::string body) {
  w.header().set(boost::beast::http::field::content_type, "application/json");
  w.writeHeader(status);
  w.write(body);
}

std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "80a" stops early, "" and "-1" do not parse, and "70000"
  // parses but fails the range test. Zero is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// A host name or IPv4 literal, already in lower case.
bool isLoopbackName(const std::string& name) {
  constexpr std::string_view kLocal = "localhost";
  if (name == kLocal) return true;
  // In "app.localhost", 13 characters long, the character before the suffix is at index 3 and must
  // be a dot; "mylocalhost" fails here.
  if (name.size() > kLocal.size() + 1 && name.ends_with(kLocal) &&
      name[name.size() - kLocal.size() - 1] == '.') {
    return true;
  }
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(name, ec);
  return !ec && (v4.to_uint() >> 24 == 127 || v4.is_unspecified());
}

bool isLoopbackBracketed(std::string_view literal) {
  // The address parser accepts a scope suffix, as in "::1%lo", so it has to be refused before
  // parsing.
  if (literal.find('%') != std::string_view::npos) return false;  // no zones
  boost::system::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(literal), ec);
  return !ec && v6.is_loopback();
}

// A machine without IPv6 (or without ::1) simply serves on IPv4 only.
bool isUnavailableAddress(const Error& e) {
  int v = e.code().value();
  return v == EADDRNOTAVAIL || v == EAFNOSUPPORT || v == EPROTONOSUPPORT;
}

}  // namespace

void ServeMux::handle(std::string path, http::Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

http::Handler ServeMux::handler() const {
  // The table is copied into the closure: paths added later do not reach a handler already
  // returned. Paths match exactly, with no prefix rule.
  return [routes = routes_](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto it = routes.find(r.path);
    if (it == routes.end()) {
      writeNotFound(w);
      co_return;
    }
    co_await it->second(w, r);
  };
}

void responseWriter::writeHeader(int code) {
  // Kept so that loggingMiddleware can read the code once the handler is done.
  status = code;
  wrapped_.writeHeader(code);
}

bool isAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (std::string_view allowed : kAllowedOrigins) {
    if (origin == allowed) return true;
    if (origin.size() > allowed.size() && origin.starts_with(allowed) &&
        origin[allowed.size()] == ':') {
      return true;
    }
  }
  return false;
}

bool originMaySpend(std::string_view origin) {
  // An empty origin passes here but not in isAllowedOrigin, so such a request may POST yet gets no
  // CORS headers.
  return origin.empty() || isAllowedOrigin(origin);
}

bool isLoopbackHost(std::string_view host) {
  std::string name, port;
  if (platform::splitHostPort(host, name, port)) return false;
  if (host.starts_with('[')) return isLoopbackBracketed(name);
  return isLoopbackName(platform::toLowerSimple(name));
}

http::Handler hostCheck(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto hosts = r.head.equal_range(boost::beast::http::field::host);
    // Repeated Host fields are all examined, and one bad value refuses the request; an empty or
    // absent one passes.
    for (auto it = hosts.first; it != hosts.second; ++it) {
      std::string_view host = it->value();
      if (host.empty() || isLoopbackHost(host)) continue;
      platform::logf("host not allowed: %s", platform::quote(host).c_str());
      writeError(w, 403, "host not allowed");
      co_return;
    }
    co_await next(w, r);
  };
}

http::Handler originCheck(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    if (r.method() == "POST") {
      auto origins = r.head.equal_range(boost::beast::http::field::origin);
      for (auto it = origins.first; it != origins.second; ++it) {
        if (originMaySpend(it->value())) continue;
        writeError(w, 403, "origin not allowed");
        co_return;
      }
    }
    co_await next(w, r);
  };
}

http::Handler corsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    std::string_view origin = r.header("Origin");
    if (isAllowedOrigin(origin)) {
      auto& h = w.header();
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    }
    // Preflights end here whatever the origin. One that is not allowed also gets 204, but without
    // the allow headers a browser blocks the real request.
    if (r.method() == "OPTIONS") {
      w.writeHeader(204);
      co_return;
    }
    co_await next(w, r);
  };
}

http::Handler loggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // The wrapper lives in this coroutine's frame, so it stays valid while next is suspended. The
    // log line follows next's completion and is skipped if next throws.
    responseWriter wrapper(w);
    co_await next(wrapper, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string method(r.method());
    platform::logf("%s %s %d %s", method.c_str(), r.path.c_str(), wrapper.status,
                   platform::formatDuration(elapsed).c_str());
  };
}

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeWire(w, status, platform::toWireLine(value));
}

// ordered_json keeps members in insertion order, while the plain json overload writes them sorted
// by key.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeWire(w, status, platform::toWireLine(value));
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"error", message}});
}

awaitable<void> healthHandler(http::ResponseWriter& w, http::Request&) {
  const char* model = std::getenv("ASR_MODEL");
  // An empty ASR_MODEL counts as unset. The variable is read on each request.
  std::string_view name = model != nullptr && *model != '\0' ? model : upstream::kRealtimeModel;
  writeJSON(w, 200, nlohmann::json{{"model", name}, {"status", "ok"}});
  co_return;
}

void writeNotFound(http::ResponseWriter& w) {
  w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

Status serveLoopback(const std::string& portText, http::Handler handler) {
  auto port = parsePort(portText);
  if (!port) return Error("listen tcp: address 127.0.0.1:" + portText + ": invalid port");

  // One event-loop thread: a dictation bridge needs a fraction of a core,
  // and a single loop lets a session hand a connection to the next one
  // (a warm spare, a pooled connection) without locks or cross-thread wakes.
  asio::io_context ioc(1);
  http::Server server(ioc, std::move(handler));
  if (auto err = server.listen({asio::ip::address_v4::loopback(), *port})) return err;
  // Failing to listen on IPv4 ends the call, but IPv6 is optional: an unavailable address is
  // passed over silently, and another failure, such as a port in use, is only logged.
  if (auto err = server.listen({asio::ip::address_v6::loopback(), *port})) {
    if (!isUnavailableAddress(*err)) platform::logf("warning: %s", err->text().c_str());
  }
  server.start();

  // Blocks until the loop stops or runs out of work, so a normal return from this function always
  // carries an error.
  ioc.run();
  return Error("server stopped");
}

}  // namespace zemlo
