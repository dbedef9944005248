/*
 * Builds handlers that wrap another handler: each returned closure looks at the request, then
 * replies itself or awaits next. The Host and Origin checks answer 403, the CORS wrapper answers
 * OPTIONS, and the logging wrapper hands on a StatusRecorder so that it can read the status once
 * next is done. next lives in the closure, not in the coroutine frame, so a handler object must
 * outlive the requests it is running.
 */
#include "front/middleware.h"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>

#include "contract.h"
#include "front/replies.h"
#include "platform/net/url.h"
#include "platform/sys/logger.h"
#include "platform/text/gotext.h"
#include "platform/text/text.h"

namespace zemlo {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Scheme and host without a port; isAllowedOrigin accepts a port after them.
constexpr std::string_view kAllowedOrigins[] = {
    "http://localhost",
    "https://localhost",
    "http://127.0.0.1",
    "https://127.0.0.1",
};

// A host name or IPv4 literal, already in lower case.
bool isLoopbackName(const std::string& name) {
  constexpr std::string_view kLocal = "localhost";
  if (name == kLocal) return true;
  // A dot must stand right before the suffix and follow at least one character: "a.localhost" has
  // 11 characters and its dot at index 1, while "notlocalhost" and ".localhost" fall through to
  // the address test.
  if (name.size() > kLocal.size() + 1 && name.ends_with(kLocal) &&
      name[name.size() - kLocal.size() - 1] == '.') {
    return true;
  }
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(name, ec);
  return !ec && (v4.to_uint() >> 24 == 127 || v4.is_unspecified());
}

bool isLoopbackBracketed(std::string_view literal) {
  if (literal.find('%') != std::string_view::npos) return false;  // no zones
  boost::system::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(literal), ec);
  return !ec && v6.is_loopback();
}

}  // namespace

void StatusRecorder::writeHeader(int code) {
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
    // A request can carry several Host fields and each must pass; one with none, or with an empty
    // value, goes on to next.
    auto hosts = r.head.equal_range(boost::beast::http::field::host);
    for (auto it = hosts.first; it != hosts.second; ++it) {
      std::string_view host = it->value();
      if (host.empty() || isLoopbackHost(host)) continue;
      platform::logf("host not allowed: %s", platform::quote(host).c_str());
      writeError(w, 403, contract::kReplyHostNotAllowed);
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
        writeError(w, 403, contract::kReplyOriginNotAllowed);
        co_return;
      }
    }
    co_await next(w, r);
  };
}

http::Handler corsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    std::string_view origin = r.header("Origin");
    // Another origin gets no CORS fields but is not refused here.
    if (isAllowedOrigin(origin)) {
      auto& h = w.header();
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    }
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
    StatusRecorder wrapper(w);
    // The recorder lives in this coroutine's frame until next finishes; if next throws, no line is
    // logged.
    co_await next(wrapper, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string method(r.method());
    platform::logf(contract::kLogAccess, method.c_str(), r.path.c_str(), wrapper.status,
                   platform::formatDuration(elapsed).c_str());
  };
}

}  // namespace zemlo
