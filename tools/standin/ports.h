#pragma once
// Loopback ports and the machine's own addresses, without name lookups.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <vector>

namespace zemlo::test {

// A port that is free on 127.0.0.1 (and on ::1 when the machine has it) at
// the time of the call; another process may still take it afterwards.
std::uint16_t freeLoopbackPort();

// Whether a socket can be bound to ::1.
bool hasIpv6Loopback();

// The addresses of this machine's interfaces that are not loopback ones;
// IPv6 link-local addresses carry their scope.
std::vector<boost::asio::ip::address> nonLoopbackAddresses();

}  // namespace zemlo::test
