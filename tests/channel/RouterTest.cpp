// The loopback and PC-simulation router between clients of one channel
// server: a receiver that is only slower loses nothing while its sender is
// pushed back; one that takes nothing loses packets after about a second,
// reported once a second, and holds up no other sender; a packet for an id
// that no program holds waits its second for a program that connects late;
// the binary data log holds each packet the router passes once each way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "Deadline.h"
#include "FileCalls.h"
#include "PortServerCore.h"
#include "TestNamespace.h"
#include "WorkDir.h"

namespace {

using namespace std::chrono_literals;

struct Disconnect {
  void operator()(VornClientType* c) const { VornDisconnect(c); }
};
using ClientPtr = std::unique_ptr<VornClientType, Disconnect>;

ClientPtr connect(const std::string& server, VornProgramIdType id) {
  VornErrorType err = VORN_ERROR_UNSPECIFIED;
  return ClientPtr(VornConnectLocal(&err, server.c_str(), id));
}

// Where a packet's number lies: behind the primitive and the byte the client
// library may stamp with the sender's id.
constexpr std::size_t kNumberAt = 4;

// A sending thread: sends packets numbered from 0 until it has sent `count` or is told to stop, waiting for room
// whenever the channel refuses; then keeps handing over what is pending
// until it is ended, so nothing it counts as sent stays in the client.
class Sender {
 public:
  Sender(VornClientType* c, std::uint8_t to, std::uint32_t size, std::uint32_t count)
      : thread_([=, this] { Run(c, to, size, count); }) {}
  ~Sender() { End(); }
  void StopSending() { stop_ = true; }
  void End() {
    stop_ = end_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until a send was refused, or every packet was sent.
  bool WaitPushedBack(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait_for(g, limit, [this] { return pushedBack_ || finished_; });
    return pushedBack_;
  }
  std::uint32_t Sent() const { return sent_; }
  bool PushedBack() {
    std::lock_guard<std::mutex> g(lock_);
    return pushedBack_;
  }
  bool Failed() const { return failed_; }

 private:
  void Run(VornClientType* c, std::uint8_t to, std::uint32_t size, std::uint32_t count) {
    auto m = std::make_unique<VornLumoMessageType>();
    std::memset(m.get(), 0x5A, sizeof *m);
    m->ProgramId = to;
    while (!stop_ && sent_ < count) {
      const std::uint32_t n = sent_;
      std::memcpy(m->Message.Data + kNumberAt, &n, sizeof n);
      qhtest::freeSpaceEvent(c).reset();
      const VornErrorType e = VornSendPacketToServer(c, m.get(), size);
      if (e == VORN_ERROR_SUCCESS) {
        ++sent_;
      } else if (e == VORN_ERROR_NO_DATA) {
        Note(pushedBack_);
        qhtest::freeSpaceEvent(c).wait(100);
      } else {
        failed_ = true;
        break;
      }
    }
    Note(finished_);
    while (!end_) {
      qhtest::freeSpaceEvent(c).reset();
      VornSendPendingPacketsToServer(c);
      qhtest::freeSpaceEvent(c).wait(100);
    }
  }
  void Note(bool& flag) {
    {
      std::lock_guard<std::mutex> g(lock_);
      flag = true;
    }
    changed_.notify_all();
  }

  std::atomic<bool> stop_{false}, end_{false}, failed_{false};
  std::atomic<std::uint32_t> sent_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  bool pushedBack_ = false, finished_ = false;
  std::thread thread_;
};

std::uint32_t numberOf(const VornLumoMessageType& m) {
  std::uint32_t n;
  std::memcpy(&n, m.Message.Data + kNumberAt, sizeof n);
  return n;
}

// Packets dropped for the program as the router's lines for it say, and
// those lines.
std::vector<ChannelHost::Counters::Message> dropLines(const ChannelHost::Counters& c, int id) {
  const std::string about = " for program id " + std::to_string(id) + " ";
  std::vector<ChannelHost::Counters::Message> out;
  for (const auto& m : c.Messages)
    if (m.Text.rfind("Router: ", 0) == 0 && m.Text.find(about) != std::string::npos) out.push_back(m);
  return out;
}

std::uint64_t droppedIn(const std::vector<ChannelHost::Counters::Message>& lines) {
  std::uint64_t n = 0;
  for (const auto& m : lines)
    n += m.Text.rfind("Router: a packet", 0) == 0 ? 1 : std::stoull(m.Text.substr(std::strlen("Router: ")));
  return n;
}

class RouterTest : public ::testing::Test {
 protected:
  qhtest::TestNamespace ns{"route"};
  std::string name = "RouteTest" + std::to_string(getpid());
};

// The receiver reads only once its sender was refused: the router has then
// held all the receiver's channel and its hold could take, and taken no more
// from the sender. Every packet still arrives, in order, and no drop line is
// written.
TEST_F(RouterTest, ASlowerReceiverLosesNothingAndPushesBackOnItsSender) {
  constexpr std::uint8_t kSender = 0x10, kReceiver = 0x20;
  struct Row {
    const char* legend;
    VornTlIdType tl;
    std::uint32_t size, count;  // far more than both channels and the hold take
  } rows[] = {
      {"loopback, 16 bytes", VORN_TL_LOOPBACK, 16, 30000},
      {"PC simulation, 1,000 bytes", VORN_TL_PC_SIMULATION, 1000, 2000},
      {"loopback, 65,536 bytes", VORN_TL_LOOPBACK, 65536, 300},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string server = name + "_" + std::to_string(++n);
    ChannelHost host(row.tl, kReceiver);
    ASSERT_EQ(host.Start(server), 0);
    ClientPtr sender = connect(server, kSender), receiver = connect(server, kReceiver);
    ASSERT_TRUE(sender && receiver);
    Sender s(sender.get(), kReceiver, row.size, row.count);
    ASSERT_TRUE(s.WaitPushedBack(20s)) << "the sender's sends were refused while the receiver did not read; sent "
                                << s.Sent();
    auto m = std::make_unique<VornLumoMessageType>();
    std::uint32_t got = 0;
    for (; got < row.count; ++got) {
      std::uint32_t size = 0;
      const VornErrorType e = qhtest::receivePacket(receiver.get(), *m, size, qhtest::after(10s));
      ASSERT_EQ(e, VORN_ERROR_SUCCESS) << "packet " << got << " of " << s.Sent() << " sent";
      ASSERT_EQ(size, row.size);
      ASSERT_EQ(numberOf(*m), got) << "lost or out of order";
    }
    s.End();
    EXPECT_FALSE(s.Failed());
    EXPECT_TRUE(dropLines(host.Snapshot(), kReceiver).empty());
  }
}

// One client never reads while another streams to it. The stream is pushed
// back, the held packets go only after a second without taking anything,
// each drop line carries the count since the last one and comes at most once
// a second; every packet sent was either dropped (as the lines count) or
// taken once the receiver reads, in order. Meanwhile two other clients
// exchange packets unhindered.
TEST_F(RouterTest, AReceiverThatTakesNothingLosesPacketsAfterASecondAndHoldsUpNoOtherSender) {
  constexpr std::uint8_t kStalled = 0x30, kFlood = 0x31, kA = 0x32, kB = 0x33;
  ChannelHost host(VORN_TL_LOOPBACK);
  ASSERT_EQ(host.Start(name), 0);
  ClientPtr stalled = connect(name, kStalled), flood = connect(name, kFlood), a = connect(name, kA),
            b = connect(name, kB);
  ASSERT_TRUE(stalled && flood && a && b);
  const auto start = std::chrono::steady_clock::now();
  Sender s(flood.get(), kStalled, 1000, UINT32_MAX);

  // A's packets reach B while the flood waits for the stalled client.
  auto out = std::make_unique<VornLumoMessageType>(), in = std::make_unique<VornLumoMessageType>();
  out->ProgramId = kB;
  for (std::uint32_t i = 0; i < 500; ++i) {
    std::memcpy(out->Message.Data + kNumberAt, &i, sizeof i);
    ASSERT_EQ(qhtest::sendPacket(a.get(), *out, 16, qhtest::after(10s)), VORN_ERROR_SUCCESS) << i;
    std::uint32_t size = 0;
    ASSERT_EQ(qhtest::receivePacket(b.get(), *in, size, qhtest::after(10s)), VORN_ERROR_SUCCESS) << i;
    ASSERT_EQ(numberOf(*in), i);
  }

  ASSERT_TRUE(host.WaitUntil([&](const ChannelHost::Counters& c) { return dropLines(c, kStalled).size() >= 3; },
                             20s))
      << "drop lines for the stalled client";
  EXPECT_TRUE(s.PushedBack());
  s.StopSending();
  const auto lines = dropLines(host.Snapshot(), kStalled);
  EXPECT_GE(lines[0].At - start, 900ms) << "the first packets held were given a second";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].Text.find(" dropped; the program took nothing for a second"), std::string::npos)
        << lines[i].Text;
    if (i > 0) {
      EXPECT_GE(lines[i].At - lines[i - 1].At, 900ms) << "one line a second at most";
    }
  }

  // Sent = dropped + taken, once the stalled client reads what is left.
  std::uint32_t taken = 0, last = 0;
  const auto deadline = qhtest::after(20s);
  while (qhtest::Clock::now() < deadline) {
    std::uint32_t size = 0;
    const VornErrorType e = qhtest::receivePacket(stalled.get(), *in, size, qhtest::after(200ms));
    if (e == VORN_ERROR_SUCCESS) {
      const std::uint32_t number = numberOf(*in);
      if (taken > 0) {
        EXPECT_GT(number, last) << "order kept";
      }
      last = number;
      ++taken;
      continue;
    }
    ASSERT_EQ(e, VORN_ERROR_NO_DATA);
    if (taken + droppedIn(dropLines(host.Snapshot(), kStalled)) == s.Sent()) break;
  }
  EXPECT_EQ(taken + droppedIn(dropLines(host.Snapshot(), kStalled)), s.Sent());
  s.End();
  EXPECT_FALSE(s.Failed());
}

// The router's clock, moved by the test alone: a held packet's second
// passes when the test says, however slow the machine.
class TestClock {
 public:
  LoopbackRouter::Now Fn() {
    return [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const LoopbackRouter::Clock::time_point base_ = LoopbackRouter::Clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// Sends packets of `size` bytes numbered from `first` to the program `to`
// names (byte 0), waiting for room whenever the channel refuses.
::testing::AssertionResult sendNumbered(VornClientType* c, std::uint8_t to, std::uint32_t first, std::uint32_t count,
                                        std::uint32_t size) {
  auto m = std::make_unique<VornLumoMessageType>();
  m->ProgramId = to;
  for (std::uint32_t i = first; i < first + count; ++i) {
    std::memcpy(m->Message.Data + kNumberAt, &i, sizeof i);
    if (qhtest::sendPacket(c, *m, size, qhtest::after(10s)) != VORN_ERROR_SUCCESS)
      return ::testing::AssertionFailure() << "send " << i;
  }
  return ::testing::AssertionSuccess();
}

// A client that sends packets numbered from `first` to the program `to`
// names (byte 0), and waits until the router has taken them all from it
// (each offered once), handing over what its library keeps back while the
// server reads its other buffer.
class NumberedSender {
 public:
  NumberedSender(ChannelHost& host, const std::string& server, std::uint8_t id)
      : host_(host), c_(connect(server, id)), id_(id) {}
  explicit operator bool() const { return bool(c_); }
  ::testing::AssertionResult Send(std::uint8_t to, std::uint32_t first, std::uint32_t count) {
    if (auto sent = sendNumbered(c_.get(), to, first, count, 16); !sent) return sent;
    sent_ += count;
    const bool taken = qhtest::waitUntil([&] {
      VornSendPendingPacketsToServer(c_.get());
      std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
      const int live = host_.Server().CheckClients(stats);
      for (int i = 0; i < live; ++i)
        if (stats[i].ProgramId == id_) return stats[i].PacketsFromClient >= sent_;
      return false;
    });
    if (!taken) return ::testing::AssertionFailure() << "the router did not take " << sent_ << " packets";
    return ::testing::AssertionSuccess();
  }

 private:
  ChannelHost& host_;
  ClientPtr c_;
  const std::uint8_t id_;
  std::uint32_t sent_ = 0;
};

// Receives `count` packets numbered from `first` in order.
::testing::AssertionResult receiveNumbered(VornClientType* c, std::uint32_t first, std::uint32_t count) {
  auto m = std::make_unique<VornLumoMessageType>();
  for (std::uint32_t i = first; i < first + count; ++i) {
    std::uint32_t size = 0;
    if (qhtest::receivePacket(c, *m, size, qhtest::after(10s)) != VORN_ERROR_SUCCESS)
      return ::testing::AssertionFailure() << "packet " << i << " did not come";
    if (numberOf(*m) != i) return ::testing::AssertionFailure() << "packet " << numberOf(*m) << " came for " << i;
  }
  return ::testing::AssertionSuccess();
}

// Waits until the router has offered held packets once more and been
// refused. With the test's clock standing still a held packet is offered
// once in each of its pauses, so that offer read the clock after this call.
bool waitRefusedOffer(ChannelHost& host) {
  const int from = host.Snapshot().Dropped;
  return host.WaitUntil([&](const ChannelHost::Counters& c) { return c.Dropped > from; }, 20s);
}

// A program that connects a moment after packets were sent to it gets them
// all, in order, at the next offer: the router offers them every 100 ms for
// a second. Other
// programs' packets pass meanwhile: the router's clock stands still, so one
// that waited behind the held ones would never come.
TEST_F(RouterTest, AProgramThatConnectsLateGetsWhatWasSentToItWhileOthersFlow) {
  constexpr std::uint8_t kSender = 0x50, kLate = 0x51, kOther = 0x52;
  struct Row {
    const char* legend;
    VornTlIdType tl;  // PC simulation: kLate plays the target, all goes to it
  } rows[] = {{"loopback", VORN_TL_LOOPBACK}, {"PC simulation, a target that connects late", VORN_TL_PC_SIMULATION}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string server = name + "_" + std::to_string(++n);
    TestClock clock;
    ChannelHost host(row.tl, kLate);
    host.SetRouterClock(clock.Fn());
    ASSERT_EQ(host.Start(server), 0);
    NumberedSender sender(host, server, kSender);
    ClientPtr other = connect(server, kOther);
    ASSERT_TRUE(sender && other);
    ASSERT_TRUE(sender.Send(kLate, 0, 3));
    if (row.tl == VORN_TL_LOOPBACK) {
      ASSERT_TRUE(sender.Send(kOther, 7, 1));
      ASSERT_TRUE(receiveNumbered(other.get(), 7, 1));
    }
    clock.Advance(300ms);
    ASSERT_TRUE(waitRefusedOffer(host));
    ClientPtr late = connect(server, kLate);
    ASSERT_TRUE(late);
    clock.Advance(LoopbackRouter::kRetryPause);  // the next offer
    ASSERT_TRUE(receiveNumbered(late.get(), 0, 3));
    // And what comes now passes nothing held before it.
    ASSERT_TRUE(sender.Send(kLate, 3, 1));
    ASSERT_TRUE(receiveNumbered(late.get(), 3, 1));
    EXPECT_TRUE(dropLines(host.Snapshot(), kLate).empty());
  }
}

// A packet for an id that no program holds, never connected or ended, is
// dropped once it was offered for its second, with a line that says why and
// counts every packet. Not before: its time has not passed.
TEST_F(RouterTest, APacketForAnIdNobodyHoldsIsDroppedAfterItsSecondWithItsReason) {
  constexpr std::uint8_t kSender = 0x40, kEnded = 0x41, kNever = 0x42;
  TestClock clock;
  ChannelHost host(VORN_TL_LOOPBACK);
  host.SetRouterClock(clock.Fn());
  ASSERT_EQ(host.Start(name), 0);
  NumberedSender sender(host, name, kSender);
  ClientPtr ended = connect(name, kEnded);
  ASSERT_TRUE(sender && ended);
  ended.reset();
  struct Row {
    const char* legend;
    std::uint8_t id;
    std::uint32_t count;
    std::string line;
  } rows[] = {
      {"never connected", kNever, 3, "Router: 3 packets for program id 66 were dropped; no program has that id"},
      {"a receiver that has ended", kEnded, 1, "Router: a packet for program id 65 was dropped; no program has that id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    ASSERT_TRUE(sender.Send(row.id, 0, row.count));
    clock.Advance(LoopbackRouter::kRetryPause * (LoopbackRouter::kDeliveryTries - 1) - 1ms);
    ASSERT_TRUE(waitRefusedOffer(host));
    EXPECT_TRUE(dropLines(host.Snapshot(), row.id).empty()) << "dropped before its second";
    clock.Advance(1ms);
    ASSERT_TRUE(host.WaitUntil([&](const ChannelHost::Counters& c) { return !dropLines(c, row.id).empty(); }, 20s));
    const auto lines = dropLines(host.Snapshot(), row.id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Text, row.line);
  }
}

// A flood for an id that no program holds holds a bounded number of packets
// and drops the rest at once with the same line, without pushing its sender
// back; the program that connects then gets those held, in order. Packets
// still held when the server stops go with it.
TEST_F(RouterTest, AFloodForAnIdNobodyHoldsIsBounded) {
  constexpr std::uint8_t kSender = 0x60, kLate = 0x61, kNever = 0x62;
  constexpr std::uint32_t kHeld = PacketHold::kHeldPerDestination, kOver = 5;
  TestClock clock;
  ChannelHost host(VORN_TL_LOOPBACK);
  host.SetRouterClock(clock.Fn());
  ASSERT_EQ(host.Start(name), 0);
  NumberedSender sender(host, name, kSender);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender.Send(kLate, 0, kHeld + kOver)) << "never pushed back";
  ClientPtr late = connect(name, kLate);
  ASSERT_TRUE(late);
  clock.Advance(LoopbackRouter::kRetryPause);  // the next offer
  ASSERT_TRUE(receiveNumbered(late.get(), 0, kHeld));
  // Nothing past the bound comes: the next packet is the one sent now.
  ASSERT_TRUE(sender.Send(kLate, 1000, 1));
  ASSERT_TRUE(receiveNumbered(late.get(), 1000, 1));
  // The drops' lines, all of them once the line pause has passed.
  clock.Advance(PacketHold::kLinePause);
  ASSERT_TRUE(host.WaitUntil([&](const ChannelHost::Counters& c) { return droppedIn(dropLines(c, kLate)) >= kOver; },
                             20s));
  for (const auto& line : dropLines(host.Snapshot(), kLate))
    EXPECT_NE(line.Text.find(" dropped; no program has that id"), std::string::npos) << line.Text;
  EXPECT_EQ(droppedIn(dropLines(host.Snapshot(), kLate)), kOver);
  ASSERT_TRUE(sender.Send(kNever, 0, 2));
  host.Stop();
}

// Moves the test's clock on and waits until the router has offered held
// packets again and been refused, at that time or just before it.
::testing::AssertionResult stepAndRetry(ChannelHost& host, TestClock& clock, std::chrono::nanoseconds step) {
  clock.Advance(step);
  const int from = host.Snapshot().Dropped;
  host.Server().KickRoute();
  if (!host.WaitUntil([&](const ChannelHost::Counters& c) { return c.Dropped > from; }, 20s))
    return ::testing::AssertionFailure() << "no held packet was offered again";
  return ::testing::AssertionSuccess();
}

// A receiver that takes every packet, one a step, while the router's clock
// passes a step's time (a whole up-link buffer of such packets takes it
// more than a second) loses none, and no line says it took nothing: what
// it gives back is taking. Its sender, which never stops, is pushed back
// instead. Once the receiver gives back nothing for a second, what waits
// for it goes, with the line that says so, and every packet sent was taken
// or counted in a line.
TEST_F(RouterTest, AReceiverThatTakesEveryPacketSlowlyLosesNoneAndOneThatStopsLosesWhatWaitsWithTheLine) {
  constexpr std::uint8_t kReader = 0x70, kFlood = 0x71;
  struct Row {
    const char* legend;
    std::uint32_t size;
    std::chrono::milliseconds perPacket;
    std::uint32_t steps;  // well past what one up-link buffer holds
  } rows[] = {
      {"1,000 bytes, 20 ms a packet", 1000, 20ms, 200},
      {"100 bytes, 2 ms a packet", 100, 2ms, 1000},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string server = name + "_" + std::to_string(++n);
    TestClock clock;
    ChannelHost host(VORN_TL_LOOPBACK);
    host.SetRouterClock(clock.Fn());
    ASSERT_EQ(host.Start(server), 0);
    ClientPtr reader = connect(server, kReader), flood = connect(server, kFlood);
    ASSERT_TRUE(reader && flood);
    Sender s(flood.get(), kReader, row.size, UINT32_MAX);
    ASSERT_TRUE(s.WaitPushedBack(20s));

    auto m = std::make_unique<VornLumoMessageType>();
    std::uint32_t taken = 0;
    for (; taken < row.steps; ++taken) {
      std::uint32_t size = 0;
      ASSERT_EQ(qhtest::receivePacket(reader.get(), *m, size, qhtest::after(10s)), VORN_ERROR_SUCCESS) << taken;
      ASSERT_EQ(numberOf(*m), taken) << "lost or out of order; lines: " << dropLines(host.Snapshot(), kReader).size();
      ASSERT_TRUE(stepAndRetry(host, clock, row.perPacket)) << taken;
    }
    EXPECT_TRUE(dropLines(host.Snapshot(), kReader).empty());
    EXPECT_TRUE(s.PushedBack());

    // Now it takes nothing: a second later what waits for it goes.
    for (int i = 0; i < LoopbackRouter::kDeliveryTries; ++i)
      ASSERT_TRUE(stepAndRetry(host, clock, LoopbackRouter::kRetryPause));
    ASSERT_TRUE(host.WaitUntil([&](const ChannelHost::Counters& c) { return !dropLines(c, kReader).empty(); }, 20s));
    s.StopSending();
    const auto lines = dropLines(host.Snapshot(), kReader);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].Text.find(" dropped; the program took nothing for a second"), std::string::npos)
        << lines[0].Text;

    // Sent = dropped + taken, once it reads what is left, in order.
    std::uint32_t last = taken - 1;
    const auto deadline = qhtest::after(20s);
    while (qhtest::Clock::now() < deadline) {
      std::uint32_t size = 0;
      const VornErrorType e = qhtest::receivePacket(reader.get(), *m, size, qhtest::after(200ms));
      if (e == VORN_ERROR_SUCCESS) {
        EXPECT_GT(numberOf(*m), last) << "order kept";
        last = numberOf(*m);
        ++taken;
        continue;
      }
      ASSERT_EQ(e, VORN_ERROR_NO_DATA);
      if (taken + droppedIn(dropLines(host.Snapshot(), kReader)) == s.Sent()) break;
    }
    EXPECT_EQ(taken + droppedIn(dropLines(host.Snapshot(), kReader)), s.Sent());
    s.End();
    EXPECT_FALSE(s.Failed());
  }
}

// ---- the binary data log ---------------------------------------------------

// The port server's view and main thread for the core below: the test's
// thread is the main thread, and runs what was posted when it looks at the
// message lines.
class CoreWindow : public PortServerView, public MainThreadPoster {
 public:
  void SetPanel(int, const std::string&) override {}
  void ShowStatus(const std::vector<std::string>&) override {}
  void AddMessageLine(const std::string& line) override { messages_.push_back(line); }
  void AddDataLine(const std::string&) override {}
  void SetTitle(const std::string&) override {}
  void SetTimer(PortServerTimer, bool) override {}
  void Quit() override {}
  void Post(std::function<void()> work) override {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back(std::move(work));
  }
  // Whether a message line ends in `text`, once what was posted ran.
  bool Said(const std::string& text) {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (posted_.empty()) break;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
    for (const std::string& m : messages_)
      if (m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> messages_;  // main thread
};

// The port server's core routing in loopback with the binary and text data
// logs on, its router on the test's clock: held packets wait until the test
// moves it.
class RouterLogTest : public ::testing::Test {
 protected:
  qhtest::TestNamespace ns{"routelog"};
  qhtest::WorkDir dir{"routelog"};  // the data logs are written to the current directory
  std::string name = "RouteLog" + std::to_string(getpid());
  TestClock clock;
  CoreWindow window;
  std::unique_ptr<PortServerCore> core;

  void SetUp() override {
    core = std::make_unique<PortServerCore>(window, window);
    core->SetTransportFactory(VORN_TL_LOOPBACK, [this](TransportHost& host, PortServerSettings&) {
      return std::make_unique<LoopbackRouter>(host, false, 0, clock.Fn());
    });
    core->Settings().TlId = VORN_TL_LOOPBACK;
    core->StartUp(ParseCommandLine({"-i", "-n" + name, "-lbin", "-ldata"}));
    ASSERT_TRUE(core->ServerRunning());
    ASSERT_TRUE(core->TlRunning());
  }

  // The binary data log's records of each direction, and the numbers of the
  // packets in those towards a client, in their order; whether the file
  // ends where a record ends.
  struct Records {
    std::size_t Taken = 0, Put = 0;
    std::vector<std::uint32_t> PutNumbers;
    bool Whole = true;
  };
  Records Read() const {
    std::ifstream in(name + "_log.bin", std::ios::binary);
    const std::string bin((std::istreambuf_iterator<char>(in)), {});
    Records r;
    constexpr std::size_t kNumber = offsetof(VornLumoMessageType, Message) + kNumberAt;
    std::size_t at = 0;
    while (at + 24 <= bin.size()) {
      std::uint32_t direction = 0, length = 0, number = 0;
      std::memcpy(&direction, bin.data() + at, 4);
      std::memcpy(&length, bin.data() + at + 20, 4);
      if (at + 24 + length > bin.size()) {  // still being written, or torn
        r.Whole = false;
        break;
      }
      if (direction == 1) ++r.Taken;
      else ++r.Put;
      if (direction == 0 && length >= kNumber + 4) {
        std::memcpy(&number, bin.data() + at + 24 + kNumber, 4);
        r.PutNumbers.push_back(number);
      }
      at += 24 + length;
    }
    r.Whole = r.Whole && at == bin.size();
    return r;
  }
  // Waits until the router has taken `count` packets from their senders,
  // which hand over what their library keeps back meanwhile.
  bool WaitTaken(std::size_t count, std::initializer_list<VornClientType*> senders) {
    return qhtest::waitUntil([&] {
      for (VornClientType* c : senders) VornSendPendingPacketsToServer(c);
      return Read().Taken >= count;
    });
  }
};

// A receiver that reads nothing until its sender has sent everything: its
// channel fills, the rest waits in the router's hold and is offered again
// and again. Each packet is in the log once from its sender and once
// towards its receiver, in order.
TEST_F(RouterLogTest, APacketThatWaitsForItsReceiverIsLoggedOnceEachWay) {
  constexpr std::uint8_t kSender = 0x10, kReceiver = 0x20;
  // Of 1,000 bytes: a receiver whose pace is not known yet gets 17 in its
  // channel, and the router's hold takes 64 more before it pushes back.
  constexpr std::uint32_t kCount = 70;
  ClientPtr sender = connect(name, kSender), receiver = connect(name, kReceiver);
  ASSERT_TRUE(sender && receiver);
  ASSERT_TRUE(sendNumbered(sender.get(), kReceiver, 0, kCount, 1000));
  ASSERT_TRUE(WaitTaken(kCount, {sender.get()})) << "taken: " << Read().Taken;
  ASSERT_TRUE(receiveNumbered(receiver.get(), 0, kCount));
  const Records r = Read();
  EXPECT_EQ(r.Taken, kCount);
  EXPECT_EQ(r.Put, kCount);
  EXPECT_TRUE(r.Whole);
  std::vector<std::uint32_t> numbers(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) numbers[i] = i;
  EXPECT_EQ(r.PutNumbers, numbers);
}

// Packets for an id that no program holds are offered for their second and
// dropped; each keeps the one record of its hand-over. A broadcast is handed
// on once, to every program at the same time: one record each way.
TEST_F(RouterLogTest, APacketDroppedOrBroadcastIsLoggedOnceEachWay) {
  constexpr std::uint8_t kSender = 0x40, kNobody = 0x42, kOther = 0x43;
  ClientPtr sender = connect(name, kSender), other = connect(name, kOther);
  ASSERT_TRUE(sender && other);
  ASSERT_TRUE(sendNumbered(sender.get(), kNobody, 0, 10, 16));
  ASSERT_TRUE(WaitTaken(10, {sender.get()}));
  clock.Advance(LoopbackRouter::kRetryPause * (LoopbackRouter::kDeliveryTries - 1));
  ASSERT_TRUE(qhtest::waitUntil(
      [&] { return window.Said("Router: 10 packets for program id 66 were dropped; no program has that id"); }));
  Records r = Read();
  EXPECT_EQ(r.Taken, 10u);
  EXPECT_EQ(r.Put, 10u);

  ASSERT_TRUE(sendNumbered(other.get(), VORN_PID_BROADCAST, 100, 1, 16));
  ASSERT_TRUE(receiveNumbered(sender.get(), 100, 1));
  ASSERT_TRUE(receiveNumbered(other.get(), 100, 1));
  r = Read();
  EXPECT_EQ(r.Taken, 11u);
  EXPECT_EQ(r.Put, 11u) << "one record for the broadcast, not one per program";
  EXPECT_TRUE(r.Whole);
}

// Each packet the router passes reaches the binary data log as its two
// records in one write at the file's end, with no seek; the text data log
// takes the lines that came meanwhile in one write. Records and lines are
// whole, one of each a packet.
TEST_F(RouterLogTest, EachPacketIsOneWriteOfItsTwoRecordsAndLinesAreJoined) {
  constexpr std::uint8_t kSender = 0x50, kReceiver = 0x51;
  constexpr std::uint32_t kCount = 200;
  qhtest::FileCalls calls;
  ClientPtr sender = connect(name, kSender), receiver = connect(name, kReceiver);
  ASSERT_TRUE(sender && receiver);
  {
    // The receiver takes them as they come: more than its channel and the
    // router's hold take at once.
    Sender s(sender.get(), kReceiver, 16, kCount);
    ASSERT_TRUE(receiveNumbered(receiver.get(), 0, kCount));
    s.End();
    ASSERT_FALSE(s.Failed());
  }
  const Records r = Read();
  EXPECT_EQ(r.Taken, kCount);
  EXPECT_EQ(r.Put, kCount);
  EXPECT_TRUE(r.Whole);
  const qhtest::FileCalls::Counts bin = calls.Of(name + "_log.bin");
  EXPECT_EQ(bin.Writes, kCount) << "one write a packet";
  EXPECT_EQ(bin.Seeks, 0u);

  // The router's lines wait for the main thread, which takes them now.
  window.Said("");
  std::ifstream in(name + "_log.txt", std::ios::binary);
  const std::string txt((std::istreambuf_iterator<char>(in)), {});
  std::size_t lines = 0;
  for (std::size_t at = 0; at < txt.size(); ++lines) {
    const std::size_t end = txt.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the text data log ends inside a line";
    // "hh:mm:ss:mmm RX: " and three characters a byte.
    EXPECT_EQ(end - at, 13 + 4 + 3 * 16u) << txt.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(lines, kCount);
  const qhtest::FileCalls::Counts text = calls.Of(name + "_log.txt");
  EXPECT_GE(text.Writes, 1u);
  EXPECT_LE(text.Writes, (kCount + 255) / 256) << "the lines of a step in one write";
  EXPECT_EQ(text.Seeks, 0u);
}

}  // namespace
