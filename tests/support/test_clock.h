// A monotonic clock for tests that moves only when the test moves it, and counts how often it is
// read, so a test can wait until a loop has seen the time it set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/eventually.h"

namespace testsupport {

struct TestClock {
  using Clock = std::chrono::steady_clock;
  struct State {
    std::atomic<int64_t> ns{1'000'000'000};
    std::atomic<uint64_t> reads{0};
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  // The clock as a function of the code under test; it shares this clock's state.
  std::function<Clock::time_point()> fn() const {
    return [s = s] {
      ++s->reads;
      return Clock::time_point(std::chrono::nanoseconds(s->ns.load()));
    };
  }
  void set(Clock::time_point t) { s->ns = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) { s->ns += d.count(); }
  // Waits until the clock has been read n more times. A loop that reads it once per round has,
  // after two more reads, had a whole round see the time as it is now.
  bool reads(uint64_t n) const {
    const uint64_t want = s->reads.load() + n;
    return eventually([&] { return s->reads.load() >= want; });
  }
};

}  // namespace testsupport
