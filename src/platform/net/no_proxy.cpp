/*
 * Decides whether a target is on the NO_PROXY list. parseNoProxy cuts the list at commas and
 * addEntry sorts the entries into addresses, networks and names; noProxyMatches then tests an IP
 * target against the first two and other targets against the names. List and target are brought to
 * the same form first (lower case, no final dot, IPv4 mapped into IPv6), so they can be compared
 * directly. The list is parsed again on each call, and no state is kept between calls.
 */
#include "platform/net/no_proxy.h"

#include <algorithm>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <vector>

#include "platform/net/url.h"
#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

namespace ip = boost::asio::ip;

// IPv4 in its IPv4-mapped form, as ProxyTarget::address keeps it.
std::optional<ip::address_v6> parseIp(std::string_view s) {
  const auto address = parseIpLiteral(s);
  if (!address) return std::nullopt;
  if (address->is_v4()) return ip::make_address_v6(ip::v4_mapped, address->to_v4());
  return address->to_v6();
}

// A name compares equal with or without the final dot of its fully
// qualified form ("example.com." is example.com).
std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// A network written as IPv4 holds IPv4 targets only, one written as IPv6
// IPv6 targets only, as in Go.
class Networks {
 public:
  // "address/bits"; anything else is left out. The address picks the family.
  void add(std::string_view text) {
    // The length check below counts the slash: "/128" is 4 characters and passes, "/0128" is 5 and
    // is dropped.
    const std::size_t slash = text.find('/');
    const auto address = parseIpLiteral(text.substr(0, slash));
    // At most three digits: asio reads "/0008" as 8 and overflows on a long run.
    if (!address || text.size() - slash > 4) return;
    const std::string s(text);
    boost::system::error_code ec;
    if (address->is_v4()) {
      const auto network = ip::make_network_v4(s, ec);
      if (!ec) v4_.push_back(network.canonical());
    } else {
      const auto network = ip::make_network_v6(s, ec);
      if (!ec) v6_.push_back(network.canonical());
    }
  }

  bool contain(const ip::address_v6& address) const {
    // IPv4 targets arrive in mapped form and are looked up among the IPv4 networks alone, so
    // "::/0" does not cover 10.0.0.1.
    if (!address.is_v4_mapped()) return anyContains(v6_, address);
    return anyContains(v4_, ip::make_address_v4(ip::v4_mapped, address));
  }

 private:
  template <class Network, class Address>
  static bool anyContains(const std::vector<Network>& networks, const Address& address) {
    return std::ranges::any_of(networks, [&](const Network& network) {
      return Network(address, network.prefix_length()).canonical() == network;
    });
  }

  std::vector<ip::network_v4> v4_;
  std::vector<ip::network_v6> v6_;
};

struct IpRule {
  ip::address_v6 address;
  std::string port;  // "" matches any port
};

struct NameRule {
  std::string suffix;  // starts with "."
  bool matchesItself = false;
  std::string port;
};

struct NoProxyRules {
  bool all = false;
  std::vector<IpRule> ips;
  Networks networks;
  std::vector<NameRule> names;
};

// "[address]" or "[address]:port".
void addBracketedIp(std::string_view entry, NoProxyRules& rules) {
  const std::size_t close = entry.find(']');
  if (close == std::string_view::npos) return;
  const std::string_view after = entry.substr(close + 1);
  if (!after.empty() && after.front() != ':') return;
  const auto address = parseIp(entry.substr(1, close - 1));
  if (!address) return;
  // Drops the colon: "[::1]:8080" gives ::1 with port "8080". "[::1]" and "[::1]:" both leave the
  // port empty, which matches any port.
  rules.ips.push_back({*address, std::string(after.empty() ? after : after.substr(1))});
}

// "example.com" matches itself and its subdomains; ".example.com" and
// "*.example.com" the subdomains only.
void addName(std::string_view host, std::string_view port, NoProxyRules& rules) {
  NameRule rule;
  rule.port = std::string(port);
  // Turns "*.example.com" into ".example.com", so both spellings take the same path from here.
  if (host.substr(0, 2) == "*.") host.remove_prefix(1);
  // Must be decided before the leading dot is removed below, since that dot is what excludes the
  // domain itself.
  rule.matchesItself = host.empty() || host.front() != '.';
  host = withoutTrailingDot(host);
  if (!host.empty() && host.front() == '.') host.remove_prefix(1);
  // Entries such as "." or ":8080" leave no name and are dropped.
  if (host.empty()) return;
  rule.suffix.reserve(host.size() + 1);
  rule.suffix.append(".").append(host);
  rules.names.push_back(std::move(rule));
}

// The entry must not be empty, since front() is called on it; parseNoProxy filters empty ones out.
// Networks are recognised first, by their slash, and names are what is left when nothing else
// fits.
void addEntry(std::string_view entry, NoProxyRules& rules) {
  if (entry.find('/') != std::string_view::npos) {
    rules.networks.add(entry);
    return;
  }
  if (entry.front() == '[') {
    addBracketedIp(entry, rules);
    return;
  }
  std::string_view host = entry;
  std::string_view port;
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (const auto address = parseIp(host)) {
    rules.ips.push_back({*address, std::string(port)});
    return;
  }
  addName(host, port, rules);
}

NoProxyRules parseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = toLowerAscii(trimAsciiSpace(list.substr(0, comma)));
    // Without a further comma the list becomes empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (!entry.empty()) addEntry(entry, rules);
  }
  return rules;
}

bool portMatches(const std::string& rulePort, std::string_view port) {
  // Ports are compared as text, so a rule for "0443" does not match port "443".
  return rulePort.empty() || rulePort == port;
}

bool matchesAddress(const NoProxyRules& rules, const ProxyTarget& target) {
  for (const auto& rule : rules.ips) {
    if (rule.address == *target.address && portMatches(rule.port, target.port)) return true;
  }
  // Networks carry no port, so a match here holds for every port of the target.
  return rules.networks.contain(*target.address);
}

bool matchesName(const NoProxyRules& rules, const ProxyTarget& target) {
  const std::string_view host = target.host;
  for (const auto& rule : rules.names) {
    // The dot at the front of the suffix keeps "badexample.com" from matching "example.com", while
    // "a.example.com" does match.
    const bool suffix = host.size() > rule.suffix.size() && host.ends_with(rule.suffix);
    const bool itself = rule.matchesItself && host == std::string_view(rule.suffix).substr(1);
    if ((suffix || itself) && portMatches(rule.port, target.port)) return true;
  }
  return false;
}

}  // namespace

ProxyTarget::ProxyTarget(std::string_view hostText, std::string_view portText)
    : host(toLowerAscii(hostText)), port(portText.empty() ? "443" : portText) {
  // Brackets and the final dot have to go before parseIp sees the host, or "[::1]" would be kept
  // as a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host = std::string(withoutTrailingDot(host));
  address = parseIp(host);
}

bool ProxyTarget::isLoopback() const {
  if (!address) return host == "localhost";
  if (address->is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, *address).is_loopback();
  return address->is_loopback();
}

bool noProxyMatches(std::string_view noProxy, const ProxyTarget& target) {
  const NoProxyRules rules = parseNoProxy(noProxy);
  if (rules.all) return true;
  // Name entries never match an IP: ".0.0.1" is not a domain of 10.0.0.1.
  return target.address ? matchesAddress(rules, target) : matchesName(rules, target);
}

}  // namespace zemlo::platform
