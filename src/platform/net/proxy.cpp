/*
 * Picks the proxy for a connection and parses the proxy setting. proxyFor first settles whether
 * the target goes direct, and only then gives the value to parseProxy, which splits it into
 * scheme, user info, host and port and has a helper check each part. The helpers fill one shared
 * ProxyServer and return a Status that is empty on success; the first failure ends the parse.
 * Their errors hold just the reason, and proxyFor adds the variable's name and the redacted value.
 */
#include "platform/net/proxy.h"

#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/net/no_proxy.h"
#include "platform/net/url.h"
#include "platform/text/base64.h"
#include "platform/text/gotext.h"
#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

namespace grammar = boost::urls::grammar;

// RFC 3986's scheme characters; the first must be a letter.
constexpr grammar::lut_chars kSchemeChars = grammar::lut_chars(grammar::alnum_chars) + "+-.";
// RFC 3986's user info, with "@" since the value is split at its last "@",
// and "%" whose escapes are checked when decoding.
constexpr grammar::lut_chars kUserinfoChars =
    boost::urls::unreserved_chars + boost::urls::sub_delim_chars + ":@%";
// Narrower than RFC 3986's reg-name: no "~", no sub-delims, no escapes.
constexpr grammar::lut_chars kHostNameChars = grammar::lut_chars(grammar::alnum_chars) + "-._";

// True for an empty string as well, so callers that need some text must check for it:
// isValidScheme does so itself, and parseProxy reports a missing host.
bool consistsOf(std::string_view s, const grammar::lut_chars& chars) {
  const char* end = s.data() + s.size();
  return grammar::find_if_not(s.data(), end, chars) == end;
}

bool isValidScheme(std::string_view s) {
  return !s.empty() && grammar::alpha_chars(s.front()) && consistsOf(s, kSchemeChars);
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
  // A user name without a password has nothing to hide, so the value is returned unchanged.
  if (colon == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, start + colon + 1)) + "xxxxx" + std::string(value.substr(at));
}

struct ParsedProxy {
  std::string scheme;
  ProxyServer server;
};

// Compares with schemeOf's names, so the spelling lives in one place; a new kind must also be
// added to this list. The scheme has to be in lower case already, as parseProxy leaves it.
std::optional<ProxyKind> kindOfScheme(std::string_view scheme) {
  for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks5, ProxyKind::socks5h}) {
    if (schemeOf(kind) == scheme) return kind;
  }
  return std::nullopt;
}

std::string hostPortText(const std::string& scheme, const ProxyServer& s) {
  std::string out = scheme + "://";
  out += s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  if (!s.port.empty()) out += ":" + s.port;
  return out;
}

// "user[:password]", each percent-decoded.
Status parseUserinfo(std::string_view userinfo, ProxyServer& server) {
  if (!consistsOf(userinfo, kUserinfoChars)) return Error("invalid character in user info");
  // Split before decoding, so an escaped colon stays in the user name: "a%3Ab:c" is user "a:b"
  // with password "c". Later plain colons belong to the password.
  const std::size_t colon = userinfo.find(':');
  auto user = percentDecode(userinfo.substr(0, colon));
  auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                : userinfo.substr(colon + 1));
  if (!user || !password) return Error("invalid percent-encoding in user info");
  server.username = std::move(*user);
  server.password = std::move(*password);
  // "@host" counts as having no credentials, while "ann@host" has them, with an empty password.
  server.hasCredentials = !userinfo.empty();
  return std::nullopt;
}

// "[ipv6]" or "[ipv6%25zone]", then ":port" or nothing; port gets its text.
Status parseBracketedHost(std::string_view authority, ProxyServer& server,
                          std::optional<std::string_view>& port) {
  const std::size_t close = authority.find(']');
  if (close == std::string_view::npos) return Error("missing \"]\" in host");
  const std::string_view inner = authority.substr(1, close - 1);
  const std::string_view after = authority.substr(close + 1);
  // Inside a URL the "%" before a zone is itself escaped as "%25". "[fe80::1%25eth0]:3128" gives
  // the host "fe80::1%eth0" and the port text "3128".
  const std::size_t zoneAt = inner.find("%25");
  const auto address = parseIpLiteral(inner.substr(0, zoneAt));
  if (!address || !address->is_v6()) return Error("invalid IPv6 host");
  server.host = std::string(inner.substr(0, zoneAt));
  if (zoneAt != std::string_view::npos) {
    auto zone = percentDecode(inner.substr(zoneAt + 3));
    if (!zone || zone->empty()) return Error("invalid IPv6 zone");
    server.host += "%" + *zone;
  }
  if (!after.empty()) {
    if (after.front() != ':') return Error("unexpected text after \"]\"");
    port = after.substr(1);
  }
  return std::nullopt;
}

// A name or IPv4 address, then ":port" or nothing; port gets its text.
Status parsePlainHost(std::string_view authority, ProxyServer& server,
                      std::optional<std::string_view>& port) {
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // With two colons there is no telling where a port would begin, so the value is refused rather
    // than guessed at.
    if (authority.find(':', colon + 1) != std::string_view::npos) {
      return Error("invalid host (an IPv6 address needs brackets)");
    }
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  // An empty host, as in ":3128", passes this check and is reported by parseProxy as missing.
  if (!consistsOf(authority, kHostNameChars)) return Error("invalid character in host");
  server.host = std::string(authority);
  return std::nullopt;
}

// An empty port stands for the scheme's default, as an absent one does.
Status setPort(std::string_view scheme, std::optional<std::string_view> port, ProxyServer& server) {
  if (!port || port->empty()) {
    // A scheme without a known default leaves the port empty. That is no error here; proxyFor
    // refuses such a scheme later.
    server.port = proxyDefaultPort(scheme);
    return std::nullopt;
  }
  const auto number = parsePort(*port);
  if (!number || *number == 0) return Error("invalid port");
  server.port = std::to_string(*number);
  return std::nullopt;
}

// The reason only; the caller adds the variable and the redacted value.
Result<ParsedProxy> parseProxy(std::string_view value) {
  ParsedProxy parsed;
  std::string_view rest = value;
  const std::size_t sep = value.find("://");
  // A value without "://" is taken as an http proxy, so "proxy.local:3128" works as it stands.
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
  // Splitting at the last "@" keeps an unescaped one inside the password: "ann:p@ss@host" has the
  // password "p@ss". redact uses the same rule.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (auto err = parseUserinfo(authority.substr(0, at), server)) return *err;
    authority.remove_prefix(at + 1);
  }
  // Stays unset when no colon follows the host, and is empty when nothing follows the colon. The
  // view points into value, so it must not outlive this call.
  std::optional<std::string_view> port;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (auto err = bracketed ? parseBracketedHost(authority, server, port)
                           : parsePlainHost(authority, server, port)) {
    return *err;
  }
  if (server.host.empty()) return Error("missing host");
  if (auto err = setPort(parsed.scheme, port, server)) return *err;
  return parsed;
}

}  // namespace

std::string_view schemeOf(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::http: return "http";
    case ProxyKind::https: return "https";
    case ProxyKind::socks5: return "socks5";
    case ProxyKind::socks5h: return "socks5h";
  }
  // Reached only when kind holds a number outside the enum.
  return "http";
}

std::string ProxyServer::display() const {
  return hostPortText(std::string(schemeOf(kind)), *this);
}

std::string ProxyServer::proxyAuthorization() const {
  if (!hasCredentials) return "";
  return "Basic " + base64Encode(username + ":" + password);
}

Result<std::optional<ProxyServer>> proxyFor(const ProxySettings& settings, std::string_view host,
                                            std::string_view port) {
  const std::string_view value = trimAsciiSpace(settings.httpsProxy);
  // A setting that is unset or all spaces means a direct connection, not an error.
  if (value.empty()) return std::optional<ProxyServer>();

  const ProxyTarget target(host, port);
  if (target.isLoopback() || noProxyMatches(settings.noProxy, target)) {
    return std::optional<ProxyServer>();
  }

  Result<ParsedProxy> parsed = parseProxy(value);
  if (!parsed) {
    // The reasons from parseProxy are fixed phrases that quote nothing of the value. Keep them so,
    // since text quoted there would bypass redact.
    return Error("invalid proxy address " + quote(redact(value)) + " in " +
                 settings.httpsProxyName + ": " + parsed.error().text());
  }
  const auto kind = kindOfScheme(parsed->scheme);
  if (!kind) {
    return Error("unsupported proxy scheme " + quote(parsed->scheme) + " in " +
                 settings.httpsProxyName + " (" + hostPortText(parsed->scheme, parsed->server) +
                 "): zemlo supports http://, https://, socks5:// and socks5h:// proxies");
  }
  // parseProxy leaves kind at its default of http, so without this line display() would name the
  // wrong scheme for the other kinds.
  parsed->server.kind = *kind;
  return std::optional<ProxyServer>(std::move(parsed->server));
}

}  // namespace zemlo::platform
