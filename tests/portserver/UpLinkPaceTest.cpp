// How many packets the server gathers for a busy program, from the buffers
// it gave back: unknown pace, slow and fast readers, buffers that show
// nothing, and give-backs taken in the order the buffers went out.
#include <gtest/gtest.h>

#include <vector>

#include "UpLinkPace.h"

namespace {

using namespace std::chrono_literals;
using Clock = UpLinkPace::Clock;

TEST(UpLinkPaceTest, LimitFollowsTheLastBufferGivenBack) {
  struct Commit {
    std::uint32_t packets;
    Clock::duration at;
  };
  struct Row {
    const char* legend;
    std::vector<Commit> commits;
    std::vector<Clock::duration> givenBack;  // the oldest buffer first
    std::uint32_t limit;
  } rows[] = {
      {"nothing given back yet", {{16, 0ms}}, {}, UpLinkPace::kUnknownPace},
      {"16 packets in 300 ms: 20 ms a packet", {{16, 0ms}}, {300ms}, 12},
      {"67 packets in 1 ms", {{67, 0ms}}, {1ms}, 16500},
      {"given back at once", {{67, 0ms}}, {0ms}, UpLinkPace::kNoLimit},
      {"2 packets in a second: never below the least", {{2, 0ms}}, {1s}, UpLinkPace::kLeast},
      {"a buffer of one packet shows nothing", {{16, 0ms}, {1, 300ms}}, {300ms, 5s}, 12},
      {"the older buffer goes back first", {{16, 0ms}, {2, 10ms}}, {20ms}, 187},
      {"a fast reader that slows down", {{67, 0ms}, {16, 1ms}}, {1ms, 1001ms}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const Clock::time_point t0 = Clock::now();
    UpLinkPace pace;
    for (const Commit& c : row.commits) pace.Committed(c.packets, t0 + c.at);
    for (Clock::duration d : row.givenBack) pace.GivenBack(t0 + d);
    EXPECT_EQ(pace.Limit(), row.limit);
    EXPECT_EQ(pace.Outstanding(), row.commits.size() - row.givenBack.size());
  }
}

// Only two buffers exist: a third commit without a give-back seen (a client
// that damaged its counts) forgets the oldest without a sample.
TEST(UpLinkPaceTest, AMissedGiveBackLeavesNoSample) {
  const Clock::time_point t0 = Clock::now();
  UpLinkPace pace;
  pace.Committed(16, t0);
  pace.Committed(16, t0);
  pace.Committed(16, t0 + 1s);
  EXPECT_EQ(pace.Outstanding(), 2u);
  EXPECT_EQ(pace.Limit(), UpLinkPace::kUnknownPace);
}

}  // namespace
