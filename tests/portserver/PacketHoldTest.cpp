// The per-destination hold in front of a full program: order kept per
// destination, other destinations served meanwhile, packets given up only
// for a destination that took nothing for the hold's time, at most one drop
// line per destination a second; for a program that does not exist, no hold
// for a target's packets and a bounded one for a second for the router's.
// The put and the clock are the test's.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "PacketHold.h"

namespace {

using namespace std::chrono_literals;
using Put = PacketHold::Put;

struct FakePuts {
  std::set<VornProgramIdType> full;     // refuse for now
  std::set<VornProgramIdType> absent;   // refuse for good
  std::map<VornProgramIdType, int> room;  // placed despite `full`, one each
  std::map<VornProgramIdType, std::vector<std::uint8_t>> got;  // first byte of each packet placed
  int calls = 0;
  PacketHold::PutFn Fn() {
    return [this](const std::uint8_t* p, std::uint32_t n, VornProgramIdType to) {
      ++calls;
      if (absent.count(to)) return Put::Refused;
      if (full.count(to) && room[to]-- <= 0) return Put::Full;
      got[to].push_back(n ? p[0] : 0);
      return Put::Placed;
    };
  }
};

TEST(PacketHoldTest, HoldsInOrderAndServesOthersMeanwhile) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Transport", 1000ms);
  const auto t0 = PacketHold::Clock::now();
  puts.full = {5};
  for (std::uint8_t i = 1; i <= 3; ++i) {
    EXPECT_FALSE(hold.Offer(put, &i, 1, 5, t0)) << "held, not placed";
    const std::uint8_t other = std::uint8_t(100 + i);
    EXPECT_TRUE(hold.Offer(put, &other, 1, 6, t0)) << "another program is served at once";
  }
  EXPECT_EQ(hold.Count(), 3u);
  EXPECT_EQ(puts.got[6], (std::vector<std::uint8_t>{101, 102, 103}));

  // Room again: the next packet for 5 does not pass the held ones.
  puts.full.clear();
  const std::uint8_t four = 4;
  EXPECT_TRUE(hold.Offer(put, &four, 1, 5, t0 + 10ms));
  EXPECT_EQ(puts.got[5], (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(hold.Empty());

  // Held again, then freed by a retry alone.
  puts.full = {5};
  const std::uint8_t five = 5;
  hold.Offer(put, &five, 1, 5, t0 + 20ms);
  hold.Retry(put, t0 + 30ms);
  EXPECT_EQ(hold.Count(), 1u) << "still full: kept";
  puts.full.clear();
  hold.Retry(put, t0 + 40ms);
  EXPECT_TRUE(hold.Empty());
  EXPECT_EQ(puts.got[5].back(), 5);
  std::vector<std::string> lines;
  hold.ReportDrops([&](const std::string&, const std::string& l) { lines.push_back(l); }, t0 + 5s);
  EXPECT_TRUE(lines.empty()) << "nothing was lost";
}

// A destination loses its held packets only when it took nothing for the
// hold's time: one that takes packets, however slowly, keeps the rest.
TEST(PacketHoldTest, DropsOnlyForADestinationThatTookNothingForItsTime) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Router", 1000ms);
  const auto t0 = PacketHold::Clock::now();
  puts.full = {7, 8};
  std::uint8_t b = 0;
  hold.Offer(put, &b, 1, 8, t0);
  for (std::size_t i = 0; i < PacketHold::kHeldPerDestination; ++i) hold.Offer(put, &b, 1, 7, t0);
  EXPECT_FALSE(hold.HasRoom(7));
  EXPECT_TRUE(hold.HasRoom(8));

  // 7 takes one packet late in the second; 8 takes none.
  puts.room[7] = 1;
  hold.Retry(put, t0 + 600ms);
  EXPECT_EQ(puts.got[7].size(), 1u);
  EXPECT_TRUE(hold.HasRoom(7));
  hold.Retry(put, t0 + 1000ms);
  EXPECT_EQ(hold.Count(), PacketHold::kHeldPerDestination - 1) << "8's packet went, 7's stay: it took one";
  hold.Retry(put, t0 + 1599ms);
  EXPECT_EQ(hold.Count(), PacketHold::kHeldPerDestination - 1);
  hold.Retry(put, t0 + 1600ms);
  EXPECT_TRUE(hold.Empty()) << "a second without taking anything: all of 7's go";

  std::vector<std::string> lines, kinds;
  hold.ReportDrops(
      [&](const std::string& kind, const std::string& l) {
        kinds.push_back(kind);
        lines.push_back(l);
      },
      t0 + 1600ms);
  ASSERT_EQ(lines.size(), 2u) << "one line a destination, not one a packet";
  EXPECT_NE(kinds[0], kinds[1]) << "the message log must not fold one program's drops into another's";
  EXPECT_EQ(lines[0], "Router: " + std::to_string(PacketHold::kHeldPerDestination - 1) +
                          " packets for program id 7 were dropped; the program took nothing for a second");
  EXPECT_EQ(lines[1], "Router: a packet for program id 8 was dropped; the program took nothing for a second");

  // Held afresh after the drop: the next packet gets a second of its own.
  hold.Offer(put, &b, 1, 7, t0 + 1700ms);
  hold.Retry(put, t0 + 2699ms);
  EXPECT_EQ(hold.Count(), 1u);
}

// At most one line a destination a second, carrying every drop since the
// last line and each cause that applied; destinations are reported apart.
TEST(PacketHoldTest, ReportsADestinationAtMostOnceASecond) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Transport", 1000ms);
  const auto t0 = PacketHold::Clock::now();
  std::vector<std::string> lines;
  const auto report = [&](PacketHold::Clock::time_point at) {
    lines.clear();
    hold.ReportDrops([&](const std::string&, const std::string& l) { lines.push_back(l); }, at);
  };
  const std::string full =
      std::to_string(PacketHold::kHeldPerDestination) + " packets were waiting for the program already";
  puts.full = {7, 9};
  std::uint8_t b = 0;
  EXPECT_EQ(hold.NextReport(t0), PacketHold::Clock::duration::max());
  hold.Offer(put, &b, 1, 9, t0);  // held: 9's hold was empty
  for (std::size_t i = 0; i <= PacketHold::kHeldPerDestination; ++i) hold.Offer(put, &b, 1, 7, t0);
  EXPECT_EQ(hold.NextReport(t0), PacketHold::Clock::duration::zero());
  report(t0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Transport: a packet for program id 7 was dropped; " + full);

  hold.Offer(put, &b, 1, 7, t0 + 100ms);
  report(t0 + 100ms);
  EXPECT_TRUE(lines.empty()) << "7 was reported less than a second ago";
  EXPECT_EQ(hold.NextReport(t0 + 100ms), 900ms);
  hold.Offer(put, &b, 1, 7, t0 + 500ms);
  report(t0 + 999ms);
  EXPECT_TRUE(lines.empty());

  // A second on: 7's hold has stalled as well, and 9 had its first drops.
  hold.Retry(put, t0 + 1000ms);
  report(t0 + 1000ms);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Transport: " + std::to_string(PacketHold::kHeldPerDestination + 2) +
                          " packets for program id 7 were dropped; " + full +
                          ", and the program took nothing for a second");
  EXPECT_EQ(lines[1], "Transport: a packet for program id 9 was dropped; the program took nothing for a second");
  report(t0 + 3000ms);
  EXPECT_TRUE(lines.empty()) << "each drop is reported once";
  EXPECT_EQ(hold.NextReport(t0 + 3000ms), PacketHold::Clock::duration::max());
}

// For a target's packets (broadcasts offered to every id among them) a
// program id nobody holds is not waited for: the packet goes at once,
// offered once and without a line, and so does a held one whose program
// went meanwhile.
TEST(PacketHoldTest, ATargetsPacketForAnIdNobodyHoldsIsNotHeld) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Transport", 1000ms, PacketHold::Absent::Silent);
  const auto t0 = PacketHold::Clock::now();
  puts.absent = {9};
  std::uint8_t b = 1;
  EXPECT_FALSE(hold.Offer(put, &b, 1, 9, t0));
  EXPECT_FALSE(hold.Offer(put, &b, 1, 9, t0));
  EXPECT_TRUE(hold.Empty());
  hold.Retry(put, t0 + 500ms);
  EXPECT_EQ(puts.calls, 2) << "offered once each, never again";
  puts.full = {3};
  hold.Offer(put, &b, 1, 3, t0);
  puts.full.clear();
  puts.absent.insert(3);
  hold.Retry(put, t0);
  EXPECT_TRUE(hold.Empty());
  std::vector<std::string> lines;
  hold.ReportDrops([&](const std::string&, const std::string& l) { lines.push_back(l); }, t0 + 5s);
  EXPECT_TRUE(lines.empty());
}

// The router's packet for an id nobody holds waits its own time from its
// first offer, behind older ones for that id and before none of them, for a
// program that connects late; it is offered once every pause meanwhile (and
// when its time is up), not at every retry. Then it is dropped with a line
// that counts all dropped together. A held packet whose program goes keeps
// its time.
TEST(PacketHoldTest, ARouterPacketForAnIdNobodyHoldsWaitsItsTimeForTheProgram) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Router", 900ms, PacketHold::Absent::Awaited, 100ms);
  const auto t0 = PacketHold::Clock::now();
  std::vector<std::string> lines;
  const auto report = [&](PacketHold::Clock::time_point at) {
    hold.ReportDrops([&](const std::string&, const std::string& l) { lines.push_back(l); }, at);
  };
  puts.absent = {5, 7, 9};
  puts.full = {3};
  std::uint8_t n = 1;
  for (; n <= 3; ++n) hold.Offer(put, &n, 1, 9, t0);  // 9 connects late
  EXPECT_EQ(puts.calls, 1) << "the first offered, the others held behind it";
  EXPECT_TRUE(hold.HasRoom(9));
  for (std::uint8_t k = 0; k < 3; ++k) hold.Offer(put, &k, 1, 7, t0);  // 7 never does
  hold.Offer(put, &n, 1, 5, t0 + 500ms);  // 5 neither, later
  std::uint8_t mine = 42;
  hold.Offer(put, &mine, 1, 3, t0);  // 3 is full, then goes
  EXPECT_TRUE(hold.Offer(put, &mine, 1, 8, t0)) << "others are served meanwhile";
  hold.Retry(put, t0 + 50ms);
  const int calls = puts.calls;
  hold.Offer(put, &n, 1, 9, t0 + 100ms);
  ++n;
  EXPECT_EQ(puts.calls, calls + 1) << "9's first packet offered again after the pause, the new one held behind";
  puts.full.clear();
  puts.absent.insert(3);
  hold.Retry(put, t0 + 899ms);
  EXPECT_EQ(hold.Count(), 9u) << "nothing is dropped before its time";
  report(t0 + 899ms);
  EXPECT_TRUE(lines.empty());

  hold.Retry(put, t0 + 900ms);
  EXPECT_EQ(hold.Count(), 2u) << "9's fourth and 5's packet wait on";
  puts.absent.erase(9);
  hold.Offer(put, &n, 1, 9, t0 + 950ms);
  EXPECT_TRUE(puts.got[9].empty()) << "not offered again within the pause";
  hold.Retry(put, t0 + 1000ms);
  EXPECT_EQ(puts.got[9], (std::vector<std::uint8_t>{4, 5})) << "the late program gets what is left, in order";
  hold.Retry(put, t0 + 1399ms);
  EXPECT_EQ(hold.Count(), 1u);
  report(t0 + 1000ms);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Router: a packet for program id 3 was dropped; no program has that id",
                       "Router: 3 packets for program id 7 were dropped; no program has that id",
                       "Router: 3 packets for program id 9 were dropped; no program has that id",
                   }));
  hold.Retry(put, t0 + 1400ms);
  EXPECT_TRUE(hold.Empty());
  EXPECT_EQ(hold.AbsentBytes(), 0u);
}

// What ids nobody holds may hold is bounded, per id and in all; past that a
// packet is dropped at once with the same line, and a sender is never made
// to wait for room (HasRoom). A full program's hold is not touched by it.
TEST(PacketHoldTest, WhatIdsNobodyHoldsMayHoldIsBounded) {
  FakePuts puts;
  const auto put = puts.Fn();
  PacketHold hold("Router", 900ms, PacketHold::Absent::Awaited);
  const auto t0 = PacketHold::Clock::now();
  constexpr std::size_t kPerId = PacketHold::kHeldPerDestination, kBig = 65536;
  constexpr std::size_t kIdsToFill = PacketHold::kAbsentBytes / (kPerId * kBig);
  const std::vector<std::uint8_t> big(kBig, 0xAB);
  for (int id = 10; id < 10 + int(kIdsToFill) + 1; ++id) puts.absent.insert(VornProgramIdType(id));
  // One more packet than an id holds, for every id up to the bound and one
  // past it.
  for (int id = 10; id < 10 + int(kIdsToFill) + 1; ++id)
    for (std::size_t i = 0; i <= kPerId; ++i) {
      hold.Offer(put, big.data(), kBig, VornProgramIdType(id), t0);
      EXPECT_TRUE(hold.HasRoom(VornProgramIdType(id)));
    }
  EXPECT_EQ(hold.AbsentBytes(), PacketHold::kAbsentBytes);
  EXPECT_EQ(hold.Count(), kIdsToFill * kPerId);
  puts.full = {3};
  std::uint8_t b = 1;
  hold.Offer(put, &b, 1, 3, t0);
  EXPECT_EQ(hold.Count(), kIdsToFill * kPerId + 1) << "a full program's packet is held still";
  std::vector<std::string> lines;
  hold.ReportDrops([&](const std::string&, const std::string& l) { lines.push_back(l); }, t0);
  ASSERT_EQ(lines.size(), kIdsToFill + 1);
  EXPECT_EQ(lines[0], "Router: a packet for program id 10 was dropped; no program has that id");
  EXPECT_EQ(lines.back(), "Router: " + std::to_string(kPerId + 1) + " packets for program id " +
                              std::to_string(10 + kIdsToFill) + " were dropped; no program has that id");
  hold.Clear();
  EXPECT_TRUE(hold.Empty());
  EXPECT_EQ(hold.AbsentBytes(), 0u);
}

}  // namespace
