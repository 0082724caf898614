// Deadlines for the waits of the tests: every wait has one, so a lost wake
// fails a test at its limit instead of hanging it.
// Threads: any; no state.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace qhtest {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded 2-core machine and qemu.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

// For callers that have nothing better to do than wait (the bench's helpers).
inline constexpr Clock::time_point kForever = Clock::time_point::max();

inline Clock::time_point after(std::chrono::milliseconds limit) { return Clock::now() + limit; }

// Milliseconds left, 0 once passed; at most 0xFFFFFFFE, so never the
// "infinite" of the platform's waits.
inline std::uint32_t msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<std::uint32_t>(left);
}

// The same as a poll() timeout: -1 (no limit) for kForever.
inline int pollMs(Clock::time_point deadline) {
  if (deadline == kForever) return -1;
  const std::uint32_t ms = msLeft(deadline);
  return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Polls `done` until it holds or the deadline passes; only for conditions
// that offer nothing to block on (a waiter count, a file another process
// writes). The pause grows from 200 us to 10 ms: quick to notice, cheap to
// keep up.
template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = after(limit);
  auto pause = std::chrono::microseconds(200);
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  return true;
}

}  // namespace qhtest
