#pragma once
// Polling instead of sleeping: a condition is checked often until a generous
// limit, so slow machines pass and fast ones do not wait.
#include <chrono>
#include <thread>

namespace zemlo::test {

inline constexpr std::chrono::milliseconds kWaitLimit{5000};

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zemlo::test
