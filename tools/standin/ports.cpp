/*
 * Asks the kernel for free loopback ports and for the machine's other addresses. The port
 * functions bind short-lived sockets through bindLoopback, and Socket closes them on return, so a
 * port handed out is free for the caller to bind but not reserved. nonLoopbackAddresses works
 * apart from them, from the interface list.
 */
#include "standin/ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zemlo::test {

namespace {

namespace ip = boost::asio::ip;

// Owns one descriptor, -1 when the socket could not be made. Copying is off because two owners
// would close the same number twice.
class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds family's loopback address at port (0 = any); returns the bound port,
// 0 on failure.
std::uint16_t bindLoopback(const Socket& s, int family, std::uint16_t port) {
  if (s.fd() < 0) return 0;
  // Large enough for either family, and zeroed so that the IPv6 scope and flow fields are 0.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
  // Overwrites ss with the address really bound, which is how the kernel's choice for port 0
  // becomes known.
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  bool v6 = hasIpv6Loopback();
  // The server listens on both loopbacks with one port, so the port must be
  // free on both.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Socket s4(AF_INET);
    std::uint16_t port = bindLoopback(s4, AF_INET, 0);
    // Nothing runs between the failing call and this line, so errno still holds its cause.
    if (port == 0) throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
    if (!v6) return port;
    Socket s6(AF_INET6);
    // s4 stays open while ::1 is tried with the same number. port is not 0 here, so a failed bind,
    // which returns 0, cannot compare equal; the next round gets another port.
    if (bindLoopback(s6, AF_INET6, port) == port) return port;
  }
  throw std::runtime_error("no port free on both 127.0.0.1 and ::1");
}

bool hasIpv6Loopback() {
  // A trial bind covers both a kernel without IPv6 and a machine without ::1.
  Socket s(AF_INET6);
  return bindLoopback(s, AF_INET6, 0) != 0;
}

std::vector<ip::address> nonLoopbackAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list, which callers cannot tell from a machine with no such
  // address.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface may be listed without an address, so the null test must come first.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // address_v4 takes the number in host order, hence ntohl; the IPv6 bytes below are copied in
      // network order as they are.
      ip::address_v4 v4(ntohl(a->sin_addr.s_addr));
      if (!v4.is_loopback() && !v4.is_unspecified()) out.emplace_back(v4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
      ip::address_v6 v6(bytes, a->sin6_scope_id);
      // A link-local address is usable only together with its interface, so a missing scope is
      // filled in from the name: fe80::1 on interface 2 becomes fe80::1%2.
      if (v6.is_link_local() && v6.scope_id() == 0) {
        v6.scope_id(::if_nametoindex(it->ifa_name));
      }
      if (!v6.is_loopback() && !v6.is_unspecified() && !v6.is_v4_mapped()) out.emplace_back(v6);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zemlo::test
