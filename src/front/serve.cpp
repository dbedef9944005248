#include "front/serve.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/sys/logger.h"

namespace zemlo {
namespace asio = boost::asio;

namespace {

std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// A machine without IPv6 (or without ::1) simply serves on IPv4 only.
bool isUnavailableAddress(const Error& e) {
  int v = e.code().value();
  return v == EADDRNOTAVAIL || v == EAFNOSUPPORT || v == EPROTONOSUPPORT;
}

}  // namespace

Status serveLoopback(const std::string& portText, http::Handler handler) {
  auto port = parsePort(portText);
  if (!port) return Error("listen tcp: address 127.0.0.1:" + portText + ": invalid port");

  // One event-loop thread: a dictation bridge needs a fraction of a core,
  // and a single loop lets a session hand a connection to the next one
  // (a warm spare, a pooled connection) without locks or cross-thread wakes.
  asio::io_context ioc(1);
  http::Server server(ioc, std::move(handler));
  if (auto err = server.listen({asio::ip::address_v4::loopback(), *port})) return err;
  if (auto err = server.listen({asio::ip::address_v6::loopback(), *port})) {
    if (!isUnavailableAddress(*err)) platform::logf("warning: %s", err->text().c_str());
  }
  server.start();

  ioc.run();
  return Error("server stopped");
}

}  // namespace zemlo
