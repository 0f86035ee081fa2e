#pragma once
// For tests: waits for what other threads bring about (a database job
// applied, a server that stopped), looking every few milliseconds, for at
// most a bound meant for a loaded machine, not a timing.

#include <chrono>
#include <thread>

namespace quorvane::testing {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace quorvane::testing
