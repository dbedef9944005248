#pragma once
// An https:// proxy is reached over TLS, and the tunnel it opens carries the
// cloud's own TLS inside that. The streams above take a plain socket, so the
// tunnel is handed over as one end of a local socket pair; a relay on the
// same executor copies bytes between the other end and the proxy connection
// until either side ends, then closes both.
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/error.h"
#include "platform/net/tls_stream.h"

namespace zemlo::platform {

// The socket to speak through; it reads as a TCP socket to its users.
Result<boost::asio::ip::tcp::socket> relayThrough(std::unique_ptr<TlsStream> proxyConnection);

}  // namespace zemlo::platform
