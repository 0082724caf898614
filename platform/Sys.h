// Internal helpers for the platform sources: the one EINTR-retry wrapper and
// the monotonic clock that every deadline in this layer uses.
// Threads: any; no state.
#pragma once

#include <cerrno>
#include <cstdint>

namespace plat::sys {

// Runs a syscall until it stops failing with EINTR. Not for close(): Linux
// releases the descriptor even when close reports EINTR, so a retry could
// close a descriptor that another thread has just been given.
template <class F>
auto retry(F&& call) {
  for (;;) {
    auto r = call();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

// CLOCK_MONOTONIC in nanoseconds: deadlines must not move with the wall clock.
std::int64_t monoNowNs();

// Absolute monotonic deadline; kInfinite gives none.
class Deadline {
 public:
  static Deadline afterMs(std::uint32_t ms);
  bool infinite() const { return ns_ < 0; }
  bool passed() const { return !infinite() && monoNowNs() >= ns_; }
  std::int64_t ns() const { return ns_; }
  // Nanoseconds left, at most `cap` (also for an infinite deadline).
  std::int64_t remainingNs(std::int64_t cap) const;

 private:
  std::int64_t ns_ = -1;
};

// Sleeps for `ns` nanoseconds (short polling pauses), restarting after signals.
void sleepNs(std::int64_t ns);

// Raises the calling thread, and the threads it starts afterwards, to a
// higher scheduling priority (nice -10), where the system allows it; false
// when not permitted (an unprivileged user), which changes nothing.
bool raisePriority();

// One short pause of a thread that watches memory awake, easing the
// processor (and a sibling hardware thread) while it spins.
inline void cpuRelax() {
  for (int k = 0; k < 16; ++k) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// The processors the calling thread may run on (at least 1).
int usableCpus();

}  // namespace plat::sys
