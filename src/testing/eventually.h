#pragma once
// Test support: waits for a condition that background work makes true.

#include <chrono>
#include <thread>

namespace plovex::testing {

// Polls `done` every `poll` until it returns true (true) or `limit` has passed (the
// last answer of `done`).
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace plovex::testing
