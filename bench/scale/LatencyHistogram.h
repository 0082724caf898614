// Round-trip times of one run kept as counts in buckets 1% wide (0.1 us to
// beyond 10 s), so a peer can hand over millions of samples as one line of
// text and the bench can merge the peers' and read off p50 and p99 within
// 1%.
// Threads: the owning thread only.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

namespace scalebench {

class LatencyHistogram {
 public:
  void Add(double us) {
    const double steps = us > kLowestUs ? std::log(us / kLowestUs) / std::log(kStep) : 0.0;
    ++counts_[static_cast<std::size_t>(std::min(steps, double(kBuckets - 1)))];
    ++total_;
  }
  void Merge(const LatencyHistogram& o) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  std::uint64_t Total() const { return total_; }

  // The middle of the bucket that holds the q-th quantile (0 < q < 1); 0
  // without samples.
  double QuantileUs(double q) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * double(total_)));
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i < kBuckets - 1; ++i)
      if ((seen += counts_[i]) >= std::max<std::uint64_t>(rank, 1)) break;
    return kLowestUs * std::pow(kStep, double(i) + 0.5);
  }

  // "index:count" for every bucket in use, separated by blanks.
  std::string Format() const {
    std::string s;
    for (std::size_t i = 0; i < kBuckets; ++i)
      if (counts_[i]) s += (s.empty() ? "" : " ") + std::to_string(i) + ":" + std::to_string(counts_[i]);
    return s;
  }
  // The opposite of Format; false on anything else.
  bool Parse(const std::string& text) {
    std::istringstream in(text);
    std::size_t i;
    char colon;
    std::uint64_t n;
    while (in >> i >> colon >> n) {
      if (colon != ':' || i >= kBuckets) return false;
      counts_[i] += n;
      total_ += n;
    }
    return in.eof();
  }

 private:
  static constexpr std::size_t kBuckets = 2048;
  static constexpr double kLowestUs = 0.1, kStep = 1.01;
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

}  // namespace scalebench
