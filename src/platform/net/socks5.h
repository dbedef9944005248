#pragma once
// The client's side of a SOCKS5 tunnel (RFC 1928), with username and
// password authentication (RFC 1929) when the proxy setting carries them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/async/deadline.h"
#include "platform/error.h"
#include "platform/net/proxy.h"

namespace zemlo::platform::socks5 {

// The requests as they go on the wire, so a table can hold them.
std::string greeting(bool withCredentials);
// Fails on a user name or password longer than 255 bytes.
Result<std::string> authRequest(std::string_view user, std::string_view password);
// An IP literal goes as an address, anything else as a name for the proxy
// to resolve; fails on a name longer than 255 bytes.
Result<std::string> connectRequest(std::string_view host, std::uint16_t port);

// What a CONNECT reply code means: "connection refused by the proxy".
std::string replyWords(unsigned code);

// Over a socket connected to the proxy: greets it, authenticates when the
// proxy asks to, and asks for a tunnel to host:port. host is the address
// the caller resolved (socks5) or the name the proxy resolves (socks5h).
// Failures name the proxy without its credentials; a refused connection is
// of kind refused.
boost::asio::awaitable<Status> openTunnel(boost::asio::ip::tcp::socket& socket,
                                          const ProxyServer& proxy, const std::string& host,
                                          std::uint16_t port, Deadline& deadline);

}  // namespace zemlo::platform::socks5
