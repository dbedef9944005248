#pragma once
// The few URL forms zemlo dials: scheme://host[:port][/path][?query], and
// the pieces of a host and port.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // name or IP, IPv6 without brackets
  std::string port;    // explicit, or the scheme's default (443 for https/wss)
  std::string target;  // path and query, at least "/"

  // "host:port" with brackets around an IPv6 host.
  std::string authority() const;
  // What the Host header carries: the port only when it is not the default.
  std::string hostHeader() const;
};

Result<Url> parseUrl(std::string_view text);

// "host:port" with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// An IPv4 address in dotted decimal or an IPv6 one without brackets and
// without a zone; nullopt for anything else.
std::optional<boost::asio::ip::address> parseIpLiteral(std::string_view text);

// One to five decimal digits, leading zeros allowed, up to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Splits "host[:port]" (IPv6 in brackets); port is "" when absent.
Status splitHostPort(std::string_view authority, std::string& host, std::string& port);

}  // namespace zemlo::platform
