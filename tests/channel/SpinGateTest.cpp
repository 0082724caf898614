// The gate of the server's awake watches: open while watches end in work,
// closed for a growing while when they do not, and open again to look.
#include <gtest/gtest.h>

#include "SpinGate.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;

// Records one judged round of watches at `now`, `paid` of them ending in work.
void round(SpinGate& g, int paid, std::int64_t now) {
  for (int i = 0; i < SpinGate::kJudgeEvery; ++i) {
    ASSERT_TRUE(g.Open(now)) << "watches are only recorded through an open gate";
    g.Record(i < paid, now);
  }
}

TEST(SpinGate, OpenWhileWatchesPay) {
  constexpr int n = SpinGate::kJudgeEvery;
  struct Row {
    const char* legend;
    int paid;  // of every n watches
    bool open;
  } rows[] = {
      {"every watch ends in work", n, true},
      {"three in four do", n * 3 / 4, true},
      {"half do", n / 2, false},
      {"none does", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    SpinGate g;
    std::int64_t now = 5 * kMs;
    for (int k = 0; k < 3 && g.Open(now); ++k) round(g, r.paid, now += kMs);
    EXPECT_EQ(g.Open(now), r.open);
  }
}

TEST(SpinGate, ClosedLongerEachTimeUntilWatchesPayAgain) {
  SpinGate g;
  std::int64_t now = 0;
  // Each round that does not pay closes the gate twice as long as the one
  // before, up to a second.
  std::int64_t closed = SpinGate::kFirstCloseNs;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    round(g, 0, now);
    EXPECT_FALSE(g.Open(now + closed - 1));
    EXPECT_TRUE(g.Open(now + closed)) << "it opens again to look";
    now += closed;
    closed = std::min(closed * 2, SpinGate::kLongestCloseNs);
  }
  EXPECT_EQ(closed, SpinGate::kLongestCloseNs);
  // A round that pays keeps it open and makes the next close short again.
  round(g, SpinGate::kJudgeEvery, now);
  EXPECT_TRUE(g.Open(now));
  round(g, 0, now);
  EXPECT_FALSE(g.Open(now + SpinGate::kFirstCloseNs - 1));
  EXPECT_TRUE(g.Open(now + SpinGate::kFirstCloseNs));
}

TEST(SpinGate, FixedModesIgnoreOutcomes) {
  SpinGate always(SpinMode::Always), off(SpinMode::Off);
  for (int i = 0; i < 10 * SpinGate::kJudgeEvery; ++i) always.Record(false, 0);
  EXPECT_TRUE(always.Open(0));
  EXPECT_FALSE(off.Open(0));
  EXPECT_FALSE(off.Open(10'000 * kMs));
}

}  // namespace
