// Named mutex: exclusion between handles, threads and processes, time-outs,
// and a mutex abandoned by a killed owner.
// Threads: test thread plus the worker threads each test joins.
#include <atomic>
#include <thread>

#include "TestSupport.h"

using namespace plat;
using qhtest::Child;
using qhtest::kLongMs;

namespace {

class Mutex : public qhtest::NsDirTest {};

TEST_F(Mutex, OwnershipBetweenHandles) {
  NamedMutex a, b;
  ASSERT_EQ(NamedMutex::create("m", false, a), Err::Ok);
  ASSERT_EQ(NamedMutex::open("m", b), Err::Ok);
  EXPECT_FALSE(a.unlock()) << "not owned yet";
  EXPECT_EQ(a.lock(0), WaitResult::Signalled);
  EXPECT_EQ(a.lock(0), WaitResult::Failed) << "not recursive";
  EXPECT_EQ(b.lock(0), WaitResult::Timeout);
  EXPECT_EQ(b.lock(20), WaitResult::Timeout);
  EXPECT_TRUE(a.unlock());
  EXPECT_FALSE(a.unlock());
  EXPECT_EQ(b.lock(kLongMs), WaitResult::Signalled) << "an orderly release is not abandonment";
  EXPECT_EQ(a.lock(0), WaitResult::Timeout);

  NamedMutex moved(std::move(b));  // ownership travels with the handle
  EXPECT_FALSE(b.valid());
  EXPECT_EQ(b.lock(0), WaitResult::Failed);
  EXPECT_EQ(a.lock(0), WaitResult::Timeout);
  moved.close();
  EXPECT_EQ(a.lock(0), WaitResult::Signalled);
}

// A mutex replaced under a handle (a new server took the name of one that
// died): the old handle finds its lock file by name, which is the new
// mutex's now, and must not hold it.
TEST_F(Mutex, AReplacedMutexIsNotTakenThroughAnOldHandle) {
  NamedMutex old, fresh, other;
  ASSERT_EQ(NamedMutex::create("m", false, old), Err::Ok);
  EXPECT_EQ(NamedMutex::create("m", false, fresh), Err::Exists);
  ASSERT_EQ(NamedMutex::create("m", false, fresh, true), Err::Ok);
  EXPECT_EQ(old.lock(0), WaitResult::Failed);
  ASSERT_EQ(NamedMutex::open("m", other), Err::Ok);
  EXPECT_EQ(other.lock(0), WaitResult::Signalled) << "the failed lock left the new mutex free";
  EXPECT_TRUE(other.unlock());
}

TEST_F(Mutex, CreatedOwnedIsHeldFromTheStart) {
  NamedMutex owner, other;
  ASSERT_EQ(NamedMutex::create("owned", true, owner), Err::Ok);
  ASSERT_EQ(NamedMutex::open("owned", other), Err::Ok);
  EXPECT_EQ(other.lock(0), WaitResult::Timeout);
  EXPECT_TRUE(owner.unlock());
  EXPECT_EQ(other.lock(0), WaitResult::Signalled);
}

TEST_F(Mutex, ThreadsOfOneProcessExcludeEachOther) {
  NamedMutex first;
  ASSERT_EQ(NamedMutex::create("threads", false, first), Err::Ok);
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  int counter = 0;  // deliberately unsynchronised except by the mutex
  auto work = [&] {
    NamedMutex m;
    if (NamedMutex::open("threads", m) != Err::Ok) {
      ++failures;
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      if (m.lock(kLongMs) != WaitResult::Signalled) {
        ++failures;
        return;
      }
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++counter;
      inside.fetch_sub(1);
      m.unlock();
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 2 * kRounds);
}

TEST_F(Mutex, OtherProcessOwnsThenDiesHoldingIt) {
  NamedMutex mine;
  ASSERT_EQ(NamedMutex::create("shared lock", false, mine), Err::Ok);
  Child owner(qhtest::peer64({"lock", "shared lock"}));
  ASSERT_EQ(owner.readLine(), "locked");

  EXPECT_EQ(mine.lock(0), WaitResult::Timeout);
  EXPECT_EQ(mine.lock(30), WaitResult::Timeout);

  owner.kill9();
  EXPECT_EQ(mine.lock(kLongMs), WaitResult::Abandoned) << "counts as acquired";
  EXPECT_EQ(mine.lock(0), WaitResult::Failed) << "already ours";
  EXPECT_TRUE(mine.unlock());
  EXPECT_EQ(mine.lock(0), WaitResult::Signalled) << "abandonment is reported once";
}

}  // namespace
