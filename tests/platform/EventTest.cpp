// Events: state, reset kinds, wake-ups between threads, and multi-waits over
// named and unnamed events on both sleep paths (futex_waitv and polling).
// Threads: test thread plus the waiter threads each test joins.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Futex.h"
#include "TestSupport.h"

using namespace plat;
using qhtest::kLongMs;
using qhtest::waitersOf;
using qhtest::waitUntil;

namespace {

class Events : public qhtest::NsDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Named when the parameter says so, else unnamed.
  Event make(const std::string& name, bool manual, bool initial) {
    if (!GetParam()) return Event::createUnnamed(manual, initial);
    Event e;
    EXPECT_EQ(Event::create(name, manual, initial, e), Err::Ok);
    return e;
  }
};

TEST_P(Events, StateAndTimeoutsPerResetKind) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    Event e = make(manual ? "m" : "a", manual, false);
    ASSERT_TRUE(e.valid());
    EXPECT_FALSE(e.isSet());
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);
    EXPECT_EQ(e.wait(20), WaitResult::Timeout);
    ASSERT_TRUE(e.set());
    EXPECT_TRUE(e.set()) << "setting a set event is fine";
    EXPECT_EQ(e.wait(0), WaitResult::Signalled);
    // Manual stays set for every later wait; auto was consumed by the first.
    EXPECT_EQ(e.isSet(), manual);
    EXPECT_EQ(e.wait(0), manual ? WaitResult::Signalled : WaitResult::Timeout);
    EXPECT_TRUE(e.reset());
    EXPECT_EQ(e.wait(0), WaitResult::Timeout);

    Event initiallySet = make(manual ? "m2" : "a2", manual, true);
    EXPECT_EQ(initiallySet.wait(kLongMs), WaitResult::Signalled);
  }
  Event none;
  EXPECT_FALSE(none.set());
  EXPECT_FALSE(none.reset());
  EXPECT_EQ(none.wait(0), WaitResult::Failed);
}

TEST_P(Events, WaitAnyTakesTheLowestSignalledIndex) {
  for (bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polling" : "futex_waitv");
    futex::forcePollingForTests(polling);
    Event a = make(polling ? "pa" : "a", true, false);  // manual
    Event b = Event::createUnnamed(false, false);       // auto, always unnamed
    Event c = make(polling ? "pc" : "c", false, false);  // auto
    Event d = Event::createUnnamed(true, false);        // manual
    Event* all[] = {&a, &b, &c, &d};

    EXPECT_EQ(waitAny(all, 0), -1);
    EXPECT_EQ(waitAny(all, 20), -1);
    d.set();
    c.set();
    b.set();
    EXPECT_EQ(waitAny(all, kLongMs), 1);
    EXPECT_FALSE(b.isSet()) << "auto-reset at the winning index is consumed";
    EXPECT_TRUE(c.isSet()) << "auto-reset at a higher index is left alone";
    EXPECT_EQ(waitAny(all, kLongMs), 2);
    EXPECT_EQ(waitAny(all, kLongMs), 3);
    EXPECT_EQ(waitAny(all, kLongMs), 3) << "manual stays set";
    d.reset();
    EXPECT_EQ(waitAny(all, 0), -1);
    a.set();
    EXPECT_EQ(waitAny(all, 0), 0);
    EXPECT_TRUE(a.isSet());
  }
  futex::forcePollingForTests(false);
}

// Awake watching: same choice and consumption as waitAny; nothing set
// within the time gives -1, and a sleeper count shows who sleeps.
TEST_P(Events, SpinAnyTakesTheLowestSignalledIndexAndSleepersShow) {
  Event a = make("sa", true, false);
  Event b = Event::createUnnamed(false, false);
  Event* all[] = {&a, &b};
  EXPECT_EQ(spinAny(all, 0), -1);
  EXPECT_EQ(spinAny(all, 200'000), -1);
  b.set();
  EXPECT_EQ(spinAny(all, 0), 1);
  EXPECT_FALSE(b.isSet()) << "auto-reset consumed";
  a.set();
  b.set();
  EXPECT_EQ(spinAny(all, 0), 0);
  EXPECT_TRUE(a.isSet() && b.isSet()) << "manual stays set, the higher index is left alone";

  Event c = Event::createUnnamed(false, false);
  EXPECT_FALSE(c.hasSleepers());
  std::thread sleeper([&] { c.wait(kLongMs); });
  EXPECT_TRUE(waitUntil([&] { return c.hasSleepers(); }));
  c.set();
  sleeper.join();
  EXPECT_FALSE(c.hasSleepers());
}

TEST_P(Events, WaitAnyWakesWhenAnotherThreadSets) {
  for (bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polling" : "futex_waitv");
    futex::forcePollingForTests(polling);
    Event idle = Event::createUnnamed(false, false);
    const std::string name = polling ? "pt" : "t";
    Event target = make(name, false, false);
    Event* both[] = {&idle, &target};
    std::atomic<int> got{-3};
    std::thread waiter([&] { got = waitAny(both, kLongMs); });
    if (GetParam()) {
      // Named: wait until the waiter is registered as a sleeper, so the set
      // below has to wake it rather than be seen by its first scan.
      EXPECT_TRUE(waitUntil([&] { return waitersOf(pathOf(name)) == 1; }));
    }
    target.set();
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_FALSE(target.isSet());
  }
  futex::forcePollingForTests(false);
}

TEST_P(Events, WaitAnyRejectsBadArguments) {
  Event none;
  Event ok = make("ok", true, true);
  std::vector<Event> many;
  for (int i = 0; i < 65; ++i) many.push_back(Event::createUnnamed(true, false));
  std::vector<Event*> ptrs;
  for (auto& e : many) ptrs.push_back(&e);

  EXPECT_EQ(waitAny({}, 0), -2);
  EXPECT_EQ(waitAny(ptrs, 0), -2) << "65 events";
  many[63].set();
  EXPECT_EQ(waitAny(std::span(ptrs).first(64), 0), 63) << "64 events are allowed";
  Event* withNull[] = {&ok, nullptr};
  EXPECT_EQ(waitAny(withNull, 0), -2);
  Event* withInvalid[] = {&ok, &none};
  EXPECT_EQ(waitAny(withInvalid, 0), -2);
}

INSTANTIATE_TEST_SUITE_P(NamedAndUnnamed, Events, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "named" : "unnamed"; });

class NamedEvents : public qhtest::NsDirTest {};

constexpr int kWaiters = 4;

TEST_F(NamedEvents, ManualResetWakesEveryWaiter) {
  Event setter;
  ASSERT_EQ(Event::create("all", true, false, setter), Err::Ok);
  std::atomic<int> signalled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      Event mine;  // a handle per thread, as separate processes would have
      if (Event::open("all", mine) != Err::Ok) return;
      if (mine.wait(kLongMs) == WaitResult::Signalled) ++signalled;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return waitersOf(pathOf("all")) == kWaiters; }));
  setter.set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(signalled.load(), kWaiters);
  EXPECT_EQ(waitersOf(pathOf("all")), 0u);
  EXPECT_TRUE(setter.isSet());
}

TEST_F(NamedEvents, AutoResetReleasesExactlyOneWaiterPerSet) {
  Event ev;
  ASSERT_EQ(Event::create("one", false, false, ev), Err::Ok);
  std::atomic<int> signalled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (ev.wait(kLongMs) == WaitResult::Signalled) ++signalled;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return waitersOf(pathOf("one")) == kWaiters; }));
  for (int k = 1; k <= kWaiters; ++k) {
    ev.set();
    // Once the others are back asleep on a cleared word, nobody else can
    // return: only a set could let a second waiter through.
    ASSERT_TRUE(waitUntil([&] {
      return signalled.load() == k && waitersOf(pathOf("one")) == std::uint32_t(kWaiters - k);
    }));
    EXPECT_FALSE(ev.isSet());
    EXPECT_EQ(signalled.load(), k);
  }
  for (auto& t : threads) t.join();
}

// Another process can write any value into a named event's word. Such a
// value is a signal like 1, for the quick check and the sleep alike, so a
// waiter either takes it or sleeps, and never turns in a busy loop between
// "not set" and "no need to sleep" until its deadline.
TEST_F(NamedEvents, AForeignWordValueCountsAsSet) {
  auto writeWord = [&](const std::string& name, std::uint32_t v) {
    const int fd = open(pathOf(name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, &v, sizeof v, 12), ssize_t(sizeof v));
    close(fd);
  };
  for (bool polling : {false, true}) {
    futex::forcePollingForTests(polling);
    for (bool manual : {true, false}) {
      for (std::uint32_t value : {2u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(std::string(polling ? "polling " : "futex_waitv ") + (manual ? "manual " : "auto ") +
                     std::to_string(value));
        const std::string name = "w" + std::to_string(value) + (manual ? "m" : "a") + (polling ? "p" : "");
        Event ev, idle = Event::createUnnamed(true, false);
        ASSERT_EQ(Event::create(name, manual, false, ev), Err::Ok);
        writeWord(name, value);
        EXPECT_TRUE(ev.isSet());
        // A limit a busy loop would run into; a taken signal returns at once.
        EXPECT_EQ(ev.wait(2000), WaitResult::Signalled);
        EXPECT_EQ(ev.isSet(), manual) << "auto-reset takes it like any signal";
        writeWord(name, value);
        Event* both[] = {&idle, &ev};
        EXPECT_EQ(waitAny(both, 2000), 1);
        EXPECT_TRUE(ev.reset());
        EXPECT_EQ(waitAny(both, 0), -1);
      }
    }
  }
  futex::forcePollingForTests(false);
}

}  // namespace
