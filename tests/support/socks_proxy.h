#pragma once
// A SOCKS5 proxy on 127.0.0.1 for tests (RFC 1928, with RFC 1929's user
// name and password when asked to). Every requested target, name or
// address, goes to one loopback endpoint (usually a FakeCloud), so clients
// may ask for made-up names: nothing is ever looked up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/wait.h"

namespace zemlo::test {

namespace detail {
struct Socks;
}

struct SocksRequest {
  std::vector<int> methods;  // the authentication methods offered
  std::string username, password;
  int addressType = 0;  // 1 IPv4, 3 name, 4 IPv6; 0 when no CONNECT came
  std::string host;     // the name, or the address as text
  std::uint16_t port = 0;
  int reply = -1;  // the CONNECT reply code sent
};

class SocksProxy {
 public:
  explicit SocksProxy(std::uint16_t targetPort);
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  std::uint16_t port() const;
  // "socks5h://127.0.0.1:PORT" for scheme "socks5h", with user info when given.
  std::string url(std::string_view scheme) const;
  std::string urlWithCredentials(std::string_view scheme, std::string_view user,
                                 std::string_view password) const;

  // From now on: only these credentials are accepted, and no unauthenticated client.
  void requireCredentials(std::string user, std::string password);
  // From now on, every CONNECT gets this reply code instead of a tunnel.
  void refuseWith(int replyCode);
  // From now on, every connection is closed once its greeting is read.
  void dropAfterGreeting();

  std::vector<SocksRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kWaitLimit) const;

 private:
  std::unique_ptr<detail::Socks> impl_;
};

}  // namespace zemlo::test
