// QH_BENCH_SHORT=1 in the environment makes a benchmark run a short version
// of itself: its counts and durations cut so that the test that runs every
// documented form of bench/*/run.sh ends in seconds. Its figures are then
// rough, but printed the same way.
// Threads: any; reads the environment only.
#pragma once

#include <cstdlib>
#include <cstring>

namespace benchshort {

inline bool on() {
  const char* v = std::getenv("QH_BENCH_SHORT");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The full figure, or the short one under QH_BENCH_SHORT.
template <class T>
T cut(T full, T brief) {
  return on() ? brief : full;
}

}  // namespace benchshort
