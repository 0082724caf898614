// Threads: any; no state.
#include "Sys.h"

#include <sched.h>
#include <sys/resource.h>

#include <time.h>

#include <algorithm>

#include "NamedObjects.h"

namespace plat::sys {

std::int64_t monoNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Deadline Deadline::afterMs(std::uint32_t ms) {
  Deadline d;
  if (ms != kInfinite) d.ns_ = monoNowNs() + std::int64_t(ms) * 1'000'000;
  return d;
}

std::int64_t Deadline::remainingNs(std::int64_t cap) const {
  if (infinite()) return cap;
  return std::clamp<std::int64_t>(ns_ - monoNowNs(), 0, cap);
}

void sleepNs(std::int64_t ns) {
  if (ns <= 0) return;
  timespec req{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  timespec rem{};
  // clock_nanosleep returns the error number instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

bool raisePriority() {
  // On Linux the nice value belongs to the thread; threads started later
  // inherit it, so this is called before any are started.
  return ::setpriority(PRIO_PROCESS, 0, -10) == 0;
}

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace plat::sys
