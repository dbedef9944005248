#pragma once
// The kernel's view of this machine's TCP connections (Linux /proc/net/tcp
// and tcp6), for checks on the order in which a process closed its sockets:
// on loopback a close reaches the peer socket's state at once, before the
// closing process can do anything else. Also what a socket holds unread, for
// tests that need bytes to have arrived before a process reads.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zemlo::test {

// How many connections touching port (as local or remote port) are still
// established; nullopt when the kernel tables cannot be read.
std::optional<int> establishedConnectionsOnPort(std::uint16_t port);
// The same for the one connection between port and peerPort (either end).
std::optional<int> establishedConnectionsBetween(std::uint16_t port, std::uint16_t peerPort);
// The bytes that arrived on the socket at localPort from remotePort and that
// its owner has not read yet; nullopt when there is no such connection or
// the kernel tables cannot be read.
std::optional<std::size_t> unreadBytes(std::uint16_t localPort, std::uint16_t remotePort);

}  // namespace zemlo::test
