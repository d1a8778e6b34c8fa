// Waiting in tests for what other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace speedup_node::testutil {

// Polls `done` every few milliseconds until it holds (true) or `limit`
// passes (false). The limit only catches a hang; no test times with it.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace speedup_node::testutil
