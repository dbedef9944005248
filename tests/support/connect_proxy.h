#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 for tests, over plain TCP or, given a
// certificate, over TLS (an https:// proxy). Every requested authority goes
// to one loopback endpoint (usually a FakeCloud), so clients may ask for
// made-up names: nothing is ever looked up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/test_ca.h"
#include "standin/wait.h"

namespace zemlo::test {

namespace detail {
struct Proxy;
}

struct ProxyRequest {
  std::string method;
  std::string target;              // for CONNECT, the authority asked for ("host:port")
  std::string proxyAuthorization;  // the raw header value, "" when absent
  bool hasProxyAuthorization = false;
  int status = 0;  // what the proxy answered
};

// Every byte but RFC 3986's unreserved ones as %XX, for user info in a URL.
std::string percentEncode(std::string_view text);

class ConnectProxy {
 public:
  // targetAddress is an IP literal.
  explicit ConnectProxy(std::uint16_t targetPort, std::string_view targetAddress = "127.0.0.1");
  // Speaks TLS with this certificate before anything else.
  ConnectProxy(std::uint16_t targetPort, const TestCert& tls);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT", "https://..." over TLS
  // "http://user:pass@127.0.0.1:PORT", user and password percent-encoded.
  std::string urlWithCredentials(std::string_view user, std::string_view password) const;

  // From now on, CONNECTs without "Proxy-Authorization: Basic" for these
  // credentials get 407.
  void requireCredentials(std::string user, std::string password);
  // From now on, every CONNECT gets status (and body) instead of a tunnel.
  void refuseWith(int status, std::string body = {});
  // From now on, every connection is closed once its request is read.
  void dropBeforeAnswering();

  std::vector<ProxyRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kWaitLimit) const;
  // Tunnels relaying now.
  std::size_t openTunnels() const;
  // Tunnels whose client has ended its side (closed, or half-closed).
  std::size_t tunnelsEndedByClient() const;

 private:
  std::unique_ptr<detail::Proxy> impl_;
};

}  // namespace zemlo::test
