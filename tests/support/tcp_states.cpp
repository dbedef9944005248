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

}  // namespace

std::optional<int> establishedConnectionsOnPort(std::uint16_t port) {
  int count = 0;
  bool readAny = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    readAny = true;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      if (std::stoi(state, nullptr, 16) != kEstablished) continue;
      if (portOf(local) == port || portOf(remote) == port) ++count;
    }
  }
  if (!readAny) return std::nullopt;
  return count;
}

}  // namespace zemlo::test
