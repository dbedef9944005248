#include "platform/net/proxy.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/text/base64.h"
#include "platform/text/gotext.h"
#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string getenvNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- IP literals -----------------------------------------------------------

// IPv4 addresses are kept in their IPv4-mapped IPv6 form, so "1.2.3.4" and
// "::ffff:1.2.3.4" compare equal, as they do in Go.
struct Ip {
  std::array<std::uint8_t, 16> bytes{};

  bool isV4() const {
    for (int i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
  }

  bool isLoopback() const {
    if (isV4()) return bytes[12] == 127;
    for (int i = 0; i < 15; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
  }

  bool operator==(const Ip&) const = default;
};

// Dotted decimal with exactly four parts; leading zeros are refused because
// some parsers read them as octal.
bool parseIPv4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && isDigit(s[n])) {
      value = value * 10 + (s[n] - '0');
      if (++n > 3) return false;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  int n = 0;
  int ellipsis = -1;
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (n == 16) return false;
    const std::string_view group = s.substr(0, s.find(':'));
    if (group.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the text.
      if (group.size() != s.size() || n > 12) return false;
      if (!parseIPv4(group, &out[n])) return false;
      n += 4;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    int value = 0;
    for (char c : group) {
      const int h = hexValue(c);
      if (h < 0) return false;
      value = value * 16 + h;
    }
    out[n++] = static_cast<std::uint8_t>(value >> 8);
    out[n++] = static_cast<std::uint8_t>(value & 0xff);
    s.remove_prefix(group.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // ':'
    if (!s.empty() && s.front() == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    const int tail = n - ellipsis;
    for (int i = 0; i < tail; ++i) {
      out[15 - i] = out[n - 1 - i];
      out[n - 1 - i] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

std::optional<Ip> parseIp(std::string_view s) {
  Ip ip;
  if (parseIPv4(s, &ip.bytes[12])) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    return ip;
  }
  if (parseIPv6(s, ip.bytes)) return ip;
  return std::nullopt;
}

struct Cidr {
  Ip network;
  bool v4 = false;  // written as IPv4: matches IPv4 targets only, as in Go
  int bits = 0;

  bool contains(const Ip& ip) const {
    if (ip.isV4() != v4) return false;
    const int offset = v4 ? 12 : 0;
    int left = bits;
    for (int i = offset; i < 16 && left > 0; ++i, left -= 8) {
      const int mask = left >= 8 ? 0xff : (0xff << (8 - left)) & 0xff;
      if ((ip.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = s.substr(0, slash);
  const std::string_view bits = s.substr(slash + 1);
  Cidr cidr;
  if (parseIPv4(addr, &cidr.network.bytes[12])) {
    cidr.network.bytes[10] = 0xff;
    cidr.network.bytes[11] = 0xff;
    cidr.v4 = true;
  } else if (!parseIPv6(addr, cidr.network.bytes)) {
    return std::nullopt;
  }
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  for (char c : bits) {
    if (!isDigit(c)) return std::nullopt;
    cidr.bits = cidr.bits * 10 + (c - '0');
  }
  if (cidr.bits > (cidr.v4 ? 32 : 128)) return std::nullopt;
  return cidr;
}

// ---- NO_PROXY --------------------------------------------------------------

struct IpRule {
  Ip ip;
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
  std::vector<Cidr> cidrs;
  std::vector<NameRule> names;
};

// A name compares equal with or without the final dot of its fully
// qualified form ("example.com." is example.com).
std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Unusable entries are skipped, as Go does, rather than failing the list.
NoProxyRules parseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = toLowerAscii(trimAsciiSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (entry.find('/') != std::string::npos) {
      if (auto cidr = parseCidr(entry)) rules.cidrs.push_back(*cidr);
      continue;
    }

    std::string_view host = entry;
    std::string_view port;
    if (host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) continue;
      const std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') continue;
        port = after.substr(1);
      }
      host = host.substr(1, close - 1);
      auto ip = parseIp(host);
      if (!ip) continue;
      rules.ips.push_back({*ip, std::string(port)});
      continue;
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (auto ip = parseIp(host)) {
      rules.ips.push_back({*ip, std::string(port)});
      continue;
    }

    NameRule rule;
    rule.port = std::string(port);
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    rule.matchesItself = host.empty() || host.front() != '.';
    host = withoutTrailingDot(host);
    if (!host.empty() && host.front() == '.') host.remove_prefix(1);
    if (host.empty()) continue;
    rule.suffix.reserve(host.size() + 1);
    rule.suffix.append(".").append(host);
    rules.names.push_back(std::move(rule));
  }
  return rules;
}

bool portMatches(const std::string& rulePort, std::string_view port) {
  return rulePort.empty() || rulePort == port;
}

bool bypassesProxy(const NoProxyRules& rules, std::string_view host, std::string_view port,
                   const std::optional<Ip>& ip) {
  if (rules.all) return true;
  if (ip) {
    for (const auto& rule : rules.ips) {
      if (rule.ip == *ip && portMatches(rule.port, port)) return true;
    }
    for (const auto& cidr : rules.cidrs) {
      if (cidr.contains(*ip)) return true;
    }
    // Name entries never match an IP: ".0.0.1" is not a domain of 10.0.0.1.
    return false;
  }
  for (const auto& rule : rules.names) {
    const bool suffix = host.size() > rule.suffix.size() &&
                        host.substr(host.size() - rule.suffix.size()) == rule.suffix;
    const bool itself = rule.matchesItself && host == std::string_view(rule.suffix).substr(1);
    if ((suffix || itself) && portMatches(rule.port, port)) return true;
  }
  return false;
}

// ---- proxy address ---------------------------------------------------------

bool isValidScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool isUserinfoChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=%@:").find(c) != std::string_view::npos;
}

bool isHostNameChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
}

std::string proxyDefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

// The value with any password replaced by "xxxxx", like Go's url.Redacted.
// It works on the raw text, taking the last "@" of the whole value, so even
// a value that fails to parse (say, an unescaped "/" in the password) shows
// no part of the password.
std::string redact(std::string_view value) {
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  std::size_t start = 0;
  const std::size_t sep = value.find("://");
  if (sep != std::string_view::npos && sep < at && isValidScheme(value.substr(0, sep))) {
    start = sep + 3;
  }
  const std::size_t colon = value.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start + colon + 1)) + "xxxxx" + std::string(value.substr(at));
}

struct ParsedProxy {
  std::string scheme;
  ProxyServer server;
};

std::string hostPortText(const std::string& scheme, const ProxyServer& s) {
  std::string out = scheme + "://";
  out += s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  if (!s.port.empty()) out += ":" + s.port;
  return out;
}

// The reason only; the caller adds the variable and the redacted value.
Result<ParsedProxy> parseProxy(std::string_view value) {
  ParsedProxy parsed;
  std::string_view rest = value;
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos) {
    parsed.scheme = "http";
  } else {
    if (!isValidScheme(value.substr(0, sep))) return Error("invalid scheme");
    parsed.scheme = toLowerAscii(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  // A path, query or fragment means nothing for a proxy; Go ignores it too.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  ProxyServer& server = parsed.server;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    for (char c : userinfo) {
      if (!isUserinfoChar(c)) return Error("invalid character in user info");
    }
    const std::size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                  : userinfo.substr(colon + 1));
    if (!user || !password) return Error("invalid percent-encoding in user info");
    server.username = std::move(*user);
    server.password = std::move(*password);
    server.hasCredentials = !userinfo.empty();
  }

  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("missing \"]\" in host");
    const std::string_view inner = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    const std::size_t zoneAt = inner.find("%25");
    std::array<std::uint8_t, 16> bytes{};
    if (!parseIPv6(inner.substr(0, zoneAt), bytes)) return Error("invalid IPv6 host");
    server.host = std::string(inner.substr(0, zoneAt));
    if (zoneAt != std::string_view::npos) {
      auto zone = percentDecode(inner.substr(zoneAt + 3));
      if (!zone || zone->empty()) return Error("invalid IPv6 zone");
      server.host += "%" + *zone;
    }
    if (!after.empty()) {
      if (after.front() != ':') return Error("unexpected text after \"]\"");
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return Error("invalid host (an IPv6 address needs brackets)");
      }
      port = authority.substr(colon + 1);
      hasPort = true;
      authority = authority.substr(0, colon);
    }
    for (char c : authority) {
      if (!isHostNameChar(c)) return Error("invalid character in host");
    }
    server.host = std::string(authority);
  }
  if (server.host.empty()) return Error("missing host");

  if (hasPort && !port.empty()) {
    if (port.size() > 5) return Error("invalid port");
    int number = 0;
    for (char c : port) {
      if (!isDigit(c)) return Error("invalid port");
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) return Error("invalid port");
    server.port = std::to_string(number);
  } else {
    server.port = proxyDefaultPort(parsed.scheme);
  }
  return parsed;
}

}  // namespace

std::string ProxyServer::display() const {
  return hostPortText("http", *this);
}

std::string ProxyServer::proxyAuthorization() const {
  if (!hasCredentials) return "";
  return "Basic " + base64Encode(username + ":" + password);
}

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  settings.httpsProxy = getenvNonEmpty("HTTPS_PROXY");
  if (settings.httpsProxy.empty()) {
    settings.httpsProxy = getenvNonEmpty("https_proxy");
    if (!settings.httpsProxy.empty()) settings.httpsProxyName = "https_proxy";
  }
  settings.noProxy = getenvNonEmpty("NO_PROXY");
  if (settings.noProxy.empty()) settings.noProxy = getenvNonEmpty("no_proxy");
  return settings;
}

Result<std::optional<ProxyServer>> proxyFor(const ProxySettings& settings, std::string_view host,
                                            std::string_view port) {
  const std::string_view value = trimAsciiSpace(settings.httpsProxy);
  if (value.empty()) return std::optional<ProxyServer>();

  std::string target = toLowerAscii(host);
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    target = target.substr(1, target.size() - 2);
  }
  target = std::string(withoutTrailingDot(target));
  if (port.empty()) port = "443";

  const std::optional<Ip> ip = parseIp(target);
  if (target == "localhost" || (ip && ip->isLoopback())) return std::optional<ProxyServer>();
  if (bypassesProxy(parseNoProxy(settings.noProxy), target, port, ip)) {
    return std::optional<ProxyServer>();
  }

  Result<ParsedProxy> parsed = parseProxy(value);
  if (!parsed) {
    return Error("invalid proxy address " + quote(redact(value)) + " in " +
                 settings.httpsProxyName + ": " + parsed.error().text());
  }
  if (parsed->scheme != "http") {
    return Error("unsupported proxy scheme " + quote(parsed->scheme) + " in " +
                 settings.httpsProxyName + " (" + hostPortText(parsed->scheme, parsed->server) +
                 "): zemlo supports only http:// proxies");
  }
  return std::optional<ProxyServer>(std::move(parsed->server));
}

}  // namespace zemlo::platform
