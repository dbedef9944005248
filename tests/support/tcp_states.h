#pragma once
// The kernel's view of this machine's TCP connections (Linux /proc/net/tcp
// and tcp6), for checks on the order in which a process closed its sockets:
// on loopback a close reaches the peer socket's state at once, before the
// closing process can do anything else.
#include <cstdint>
#include <optional>

namespace zemlo::test {

// How many connections touching port (as local or remote port) are still
// established; nullopt when the kernel tables cannot be read.
std::optional<int> establishedConnectionsOnPort(std::uint16_t port);
// The same for the one connection between port and peerPort (either end).
std::optional<int> establishedConnectionsBetween(std::uint16_t port, std::uint16_t peerPort);

}  // namespace zemlo::test
