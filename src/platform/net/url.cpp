/*
 * Takes a URL apart into scheme, host, port and target, and joins a host and port again. parseUrl
 * cuts the text at "://" and at the first "/" or "?", then hands the middle to splitHostPort,
 * which strips IPv6 brackets and checks a given port with parsePort. A port left empty there is
 * filled in from the scheme. joinHostPort puts the brackets back, so hosts are kept without them
 * in between.
 */
#include "platform/net/url.h"

#include <charconv>

#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

// The match is case-sensitive, so parseUrl lowers the scheme first. An unknown scheme gives "",
// which parseUrl refuses unless the URL names its own port.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return "";
}

}  // namespace

std::optional<boost::asio::ip::address> parseIpLiteral(std::string_view text) {
  // asio takes more: a zone ("fe80::1%eth0"), and whatever a NUL hides.
  if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // The length bounds the leading zeros; from_chars would take any number.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, number);
  // Stopping short of the end refuses trailing text such as "80x", and an unsigned target refuses
  // "-1".
  if (failure != std::errc() || stop != end || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string h(host);
  // A colon marks an IPv6 host: "::1" and "443" give "[::1]:443". A host passed in with its
  // brackets on would get a second pair.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

Status splitHostPort(std::string_view authority, std::string& host, std::string& port) {
  port.clear();
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("missing \"]\" in host");
    // For "[::1]:8080" close is 4, so host becomes "::1", rest is ":8080" and port "8080".
    host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("unexpected text after \"]\" in host");
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    // First and last colon differ when there are several, so an IPv6 host without brackets is
    // refused rather than cut at a guess.
    if (colon != std::string_view::npos && authority.find(':') != colon) {
      return Error("too many colons in host");
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error("missing host");
  // A bare trailing colon, as in "host:", passes as no port. On an error host and port may already
  // be overwritten.
  if (!port.empty() && !parsePort(port)) return Error("invalid port \"" + port + "\"");
  return std::nullopt;
}

std::string Url::authority() const { return joinHostPort(host, port); }

std::string Url::hostHeader() const {
  if (port == defaultPort(scheme)) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return authority();
}

Result<Url> parseUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("missing scheme in URL");
  Url url;
  url.scheme = toLowerAscii(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  auto pathStart = rest.find_first_of("/?");
  auto authority = rest.substr(0, pathStart);
  if (authority.find('@') != std::string_view::npos) return Error("user information in URL");
  if (auto err = splitHostPort(authority, url.host, url.port)) return err->wrap("parse URL");
  if (url.port.empty()) url.port = defaultPort(url.scheme);
  if (url.port.empty()) return Error("no port for scheme \"" + url.scheme + "\"");
  url.target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace zemlo::platform
