#pragma once
// Outgoing TLS connections: name lookup, connect (through the given proxy
// when it applies), then TLS 1.2+ with SNI, certificate verification
// against the system trust store and a host-name check.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "platform/async/deadline.h"
#include "platform/error.h"
#include "platform/net/proxy.h"
#include "platform/net/tls_stream.h"

namespace zemlo::platform {

// The process-wide client context. OpenSSL's default paths make
// "SSL_CERT_FILE" and "SSL_CERT_DIR" work.
boost::asio::ssl::context& defaultTlsContext();

struct DialOptions {
  boost::asio::ssl::context* tls = nullptr;  // defaultTlsContext() when null
  ProxySettings proxy;                       // none set: connect directly
  // WebSocket dials: go over the spare connection prepared for the same
  // place when there is one (prepareSpare in websocket.h).
  bool warmSpare = false;
};

// TLS sessions are resumed where the server allows it (tickets or session
// IDs kept in memory, per context and host): one round trip fewer with
// TLS 1.2, and no certificate to check again.
// Every step runs under the given deadline; when it passes, the step fails
// with "i/o timeout". The stream runs on the calling coroutine's executor.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> dialTls(std::string host,
                                                                   std::string port,
                                                                   const DialOptions& options,
                                                                   Deadline& deadline);

}  // namespace zemlo::platform
