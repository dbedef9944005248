#pragma once
// The time limits of a stream session. The binary always runs with these
// values; in-process tests shorten them.
#include <chrono>

namespace zemlo::stream {

using namespace std::chrono_literals;

struct StreamLimits {
  std::chrono::steady_clock::duration startMessage = 10s;  // first client message
  std::chrono::steady_clock::duration setup = 20s;         // bounds the whole set-up, its reads too
  std::chrono::steady_clock::duration eventRead = 120s;    // each upstream read
  std::chrono::steady_clock::duration clientRead = 120s;   // each client read while streaming
  std::chrono::steady_clock::duration write = 5s;          // each message written
  std::chrono::steady_clock::duration drain = 15s;         // after the client's stop
  std::chrono::steady_clock::duration closeFrame = 2s;     // close frame sent upstream
  std::chrono::steady_clock::duration handshake = 45s;     // upstream opening handshake
};

}  // namespace zemlo::stream
