#pragma once
// Which proxy an outgoing https/wss connection goes through, decided from
// HTTPS_PROXY and NO_PROXY the way Go's ProxyFromEnvironment does, so the
// bridge behaves like the other tools on the same machine. Pure logic: no
// name lookups, no connections.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

// How the tunnel to the target is asked for: an HTTP CONNECT over plain
// TCP or over TLS to the proxy, or SOCKS5 with the target's name resolved
// here first (socks5) or by the proxy (socks5h), as curl does.
enum class ProxyKind { http, https, socks5, socks5h };

struct ProxyServer {
  ProxyKind kind = ProxyKind::http;
  std::string host;      // as written (name or IP; IPv6 without brackets)
  std::string port;      // "3128"; when absent 80, 443 or 1080 by the scheme
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  bool hasCredentials = false;
  std::string display() const;  // "socks5h://host:port", never the credentials
  // "Basic base64(user:password)" for Proxy-Authorization, "" without credentials.
  std::string proxyAuthorization() const;
};

struct ProxySettings {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy ("" when neither is set)
  std::string noProxy;     // NO_PROXY, else no_proxy
  // The variable httpsProxy came from, so messages name what the user set.
  std::string httpsProxyName = "HTTPS_PROXY";
};

// "http", "https", "socks5" or "socks5h".
std::string_view schemeOf(ProxyKind kind);

// The proxy for an https/wss connection to host:port; nullopt means connect
// directly; an error when the proxy setting cannot be used (the error names
// the variable and the proxy without its password). A setting is checked
// only when the target would use it: a bad HTTPS_PROXY does not stop
// connections that NO_PROXY or loopback send direct.
Result<std::optional<ProxyServer>> proxyFor(const ProxySettings& settings,
                                            std::string_view host, std::string_view port);

}  // namespace zemlo::platform
