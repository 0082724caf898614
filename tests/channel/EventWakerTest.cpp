// The server's event waker: what is posted gets set, also when the waker
// had gone to sleep, and stopping sets what is still queued.
#include <gtest/gtest.h>

#include <array>

#include "Deadline.h"
#include "EventWaker.h"
#include "NamedObjects.h"

namespace {

using qhtest::waitUntil;

TEST(EventWaker, SetsWhatIsPostedAwakeOrAsleepAndBeforeItStops) {
  EventWaker waker;
  std::array<plat::Event, 3> events;
  for (plat::Event& e : events) e = plat::Event::createUnnamed(true, false);
  std::array<plat::Event*, 3> all{&events[0], &events[1], &events[2]};

  EXPECT_FALSE(waker.Post(all.data(), 1)) << "not started: the caller sets them";
  ASSERT_TRUE(waker.Start());
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    for (plat::Event& e : events) e.reset();
    // Asleep or not (it sleeps soon after its last work), posts are set.
    ASSERT_TRUE(waker.Post(all.data(), all.size()));
    waker.Drain();
    for (plat::Event& e : events) EXPECT_TRUE(e.isSet());
  }
  // After a pause it sleeps: PostIfAwake leaves the setting to the caller.
  ASSERT_TRUE(waitUntil([&] { return !waker.PostIfAwake(all.data(), 0); }));

  for (plat::Event& e : events) e.reset();
  ASSERT_TRUE(waker.Post(all.data(), all.size()));
  waker.Stop();
  for (plat::Event& e : events) EXPECT_TRUE(e.isSet()) << "queued when it stopped";
  EXPECT_FALSE(waker.Post(all.data(), 1));
}

}  // namespace
