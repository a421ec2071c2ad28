// Waiting in a test for what the runtime's tasks do. The deadline only ends a broken
// run; nothing is measured by it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace bv::test {

inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bv::test
