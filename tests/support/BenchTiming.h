// Timing figures of the benchmarks: the median, mean and 99th percentile of
// a run of samples, and microseconds since a moment.
// Threads: any; no state.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace qhbench {

struct Stats {
  double medianUs = 0, meanUs = 0, p99Us = 0, maxUs = 0;
};

// Sorts the samples (microseconds) in place.
inline Stats summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  Stats s;
  s.medianUs = us[us.size() / 2];
  s.p99Us = us[us.size() * 99 / 100];
  s.maxUs = us.back();
  double sum = 0;
  for (double v : us) sum += v;
  s.meanUs = sum / static_cast<double>(us.size());
  return s;
}

inline double usSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qhbench
