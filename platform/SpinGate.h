// Whether a thread about to sleep first watches awake for more work: only
// while that pays. A watch pays when work comes before it ends. On a
// machine whose processors are all busy the watcher takes a processor from
// the very program it waits for: its watches stop paying, and the gate
// closes for a while (longer each time it finds them still not paying),
// then lets a few watches through to look again. Sporadic traffic, where
// the watch after a burst always ends empty, closes it too.
// Threads: one owner thread; times come from the caller (tests inject them).
#pragma once

#include <algorithm>
#include <cstdint>

enum class SpinMode {
  Off,       // never watch awake
  Always,    // watch after every piece of work
  Adaptive,  // watch while watching pays
};

class SpinGate {
 public:
  explicit SpinGate(SpinMode mode = SpinMode::Adaptive) : mode_(mode) {}

  // Whether to watch awake now.
  bool Open(std::int64_t nowNs) const {
    return mode_ == SpinMode::Always || (mode_ == SpinMode::Adaptive && nowNs >= closedUntilNs_);
  }
  // A watch's outcome: `paid` when work came before it ended.
  void Record(bool paid, std::int64_t nowNs) {
    if (mode_ != SpinMode::Adaptive) return;
    paid_ += paid;
    if (++watched_ < kJudgeEvery) return;
    if (paid_ * kPaysOutOf >= watched_ * kPaysIn) {
      closedNs_ = kFirstCloseNs;
    } else {
      closedUntilNs_ = nowNs + closedNs_;
      closedNs_ = std::min(closedNs_ * 2, kLongestCloseNs);
    }
    watched_ = paid_ = 0;
  }

  // Judged over this many watches; paying when at least kPaysIn of every
  // kPaysOutOf end in work (a failed watch costs its whole length, a paying
  // one saves a sleep and a wake-up of about the same).
  static constexpr int kJudgeEvery = 16;
  static constexpr int kPaysIn = 3, kPaysOutOf = 4;
  static constexpr std::int64_t kFirstCloseNs = 10'000'000;
  static constexpr std::int64_t kLongestCloseNs = 1'000'000'000;

 private:
  SpinMode mode_;
  int watched_ = 0;
  int paid_ = 0;
  std::int64_t closedUntilNs_ = 0;
  std::int64_t closedNs_ = kFirstCloseNs;
};
