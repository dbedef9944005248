/*
 * Reads the kernel's text tables afresh on each call and passes every parsed row to a callback,
 * which counts or picks the rows it wants. A row describes one socket, so a loopback connection
 * appears twice, once from each end. The state and port filters sit in the callers, not in the
 * parser.
 */
#include "support/tcp_states.h"

#include <fstream>
#include <sstream>
#include <string>

namespace zemlo::test {

namespace {

constexpr int kEstablished = 1;

// "0100007F:1F90" -> 8080
unsigned portOf(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<unsigned>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

struct Row {
  unsigned localPort;
  unsigned remotePort;
  int state;
  std::size_t unread;  // rx_queue
};

// Calls visit with each connection in the tables; false when none could be read.
template <class Visit>
bool forEachConnection(Visit visit) {
  bool readAny = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    // One readable table is enough, since tcp6 can be absent on a machine without IPv6.
    readAny = true;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      auto colon = queues.find(':');  // "tx_queue:rx_queue", in hex
      if (colon == std::string::npos) continue;
      // State and queues are hexadecimal: "00000000:0000001A" means 26 unread bytes.
      visit(Row{portOf(local), portOf(remote), std::stoi(state, nullptr, 16),
                static_cast<std::size_t>(std::stoul(queues.substr(colon + 1), nullptr, 16))});
    }
  }
  return readAny;
}

// Established connections whose two ports pass the test.
template <class Match>
std::optional<int> countEstablished(Match match) {
  // Counts sockets: an open loopback connection gives 2, and 1 once only one end is still
  // established.
  int count = 0;
  bool readAny = forEachConnection([&](const Row& row) {
    if (row.state == kEstablished && match(row.localPort, row.remotePort)) ++count;
  });
  if (!readAny) return std::nullopt;
  return count;
}

}  // namespace

std::optional<int> establishedConnectionsOnPort(std::uint16_t port) {
  return countEstablished([port](unsigned local, unsigned remote) {
    return local == port || remote == port;
  });
}

std::optional<int> establishedConnectionsBetween(std::uint16_t port, std::uint16_t peerPort) {
  return countEstablished([port, peerPort](unsigned local, unsigned remote) {
    return (local == port && remote == peerPort) || (local == peerPort && remote == port);
  });
}

std::optional<std::size_t> unreadBytes(std::uint16_t localPort, std::uint16_t remotePort) {
  std::optional<std::size_t> unread;
  forEachConnection([&](const Row& row) {
    // Matches one direction only, because the row with the ports swapped is the peer's socket with
    // its own queue.
    if (row.state == kEstablished && row.localPort == localPort && row.remotePort == remotePort)
      unread = row.unread;
  });
  return unread;
}

}  // namespace zemlo::test
