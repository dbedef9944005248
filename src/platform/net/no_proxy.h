#pragma once
// Which connections skip the proxy: loopback targets, and those the NO_PROXY
// list names, read the way Go's ProxyFromEnvironment reads it (names, IP
// addresses and networks, each with an optional port; "*" for all). Pure
// logic: no name lookups.
#include <boost/asio/ip/address_v6.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zemlo::platform {

// A connection's target as the rules compare it.
struct ProxyTarget {
  ProxyTarget(std::string_view host, std::string_view port);

  std::string host;  // lower case, without brackets or final dot
  std::string port;  // "443" when none is given
  // Set when host is an IP address. IPv4 is kept in its IPv4-mapped form, so
  // "1.2.3.4" and "::ffff:1.2.3.4" compare equal, as they do in Go.
  std::optional<boost::asio::ip::address_v6> address;

  bool isLoopback() const;  // "localhost" or a loopback address
};

// Whether the NO_PROXY list sends the target direct. Unusable entries are
// skipped, as Go does, rather than failing the list.
bool noProxyMatches(std::string_view noProxy, const ProxyTarget& target);

}  // namespace zemlo::platform
