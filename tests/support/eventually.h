// Waiting in real time for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls pred every 2 ms until it holds (true) or the limit has passed (false).
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
