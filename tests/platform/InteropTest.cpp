// Two processes over the same named objects: a ping-pong stress loop that
// would stall on a lost wake-up, and a scripted exchange with the peer built
// 64-bit and 32-bit (under qemu-i386, where multi-waits poll).
// Threads: test thread only.
#include <cstring>

#include "TestSupport.h"

using namespace plat;
using qhtest::Child;
using qhtest::kLongMs;

namespace {

using qhtest::Peer;
using qhtest::peerArgs;
using qhtest::requireQemu;

struct PingRow {
  const char* legend;
  Peer peer;
  bool manual;
  const char* mode;  // peer waits with Event::wait ("wait") or waitAny ("any")
  int rounds;
};

class PingPong : public qhtest::NsDirTest, public ::testing::WithParamInterface<PingRow> {};

TEST_P(PingPong, NoWakeIsLost) {
  const PingRow& row = GetParam();
  requireQemu(row.peer);
  SharedMemory mem;
  Event ping, pong;
  ASSERT_EQ(SharedMemory::create("pp_mem", 64, mem), Err::Ok);
  ASSERT_EQ(Event::create("pp_ping", row.manual, false, ping), Err::Ok);
  ASSERT_EQ(Event::create("pp_pong", row.manual, false, pong), Err::Ok);
  auto* w = static_cast<volatile std::uint32_t*>(mem.data());

  Child peer(peerArgs(row.peer, {"pingpong", "pp", std::to_string(row.rounds), row.mode}));
  ASSERT_TRUE(peer.started());
  for (int i = 1; i <= row.rounds; ++i) {
    w[0] = std::uint32_t(i);
    ASSERT_TRUE(ping.set());
    // A lost wake leaves both sides asleep until this deadline.
    ASSERT_EQ(pong.wait(kLongMs), WaitResult::Signalled) << "round " << i;
    if (row.manual) pong.reset();
    ASSERT_EQ(w[1], std::uint32_t(i)) << "round " << i;
  }
  EXPECT_EQ(peer.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PingPong,
    ::testing::Values(PingRow{"native_auto_wait", Peer::Native, false, "wait", 20000},
                      PingRow{"native_manual_any", Peer::Native, true, "any", 20000},
                      PingRow{"qemu32_auto_wait", Peer::Qemu32, false, "wait", 5000},
                      PingRow{"qemu32_manual_any", Peer::Qemu32, true, "any", 2000}),
    [](const auto& info) { return std::string(info.param.legend); });

class Exchange : public qhtest::NsDirTest, public ::testing::WithParamInterface<Peer> {};

// The peer's side and the memory layout are in ns_peer.cpp's exchange().
TEST_P(Exchange, MemoryEventsAndMutexAcrossTheBoundary) {
  const Peer peerKind = GetParam();
  requireQemu(peerKind);
  SharedMemory mem;
  Event go, reply, e0, e1;
  NamedMutex mut;
  ASSERT_EQ(SharedMemory::create("x_mem", 4096, mem), Err::Ok);
  ASSERT_EQ(Event::create("x_go", false, false, go), Err::Ok);
  ASSERT_EQ(Event::create("x_reply", false, false, reply), Err::Ok);
  ASSERT_EQ(Event::create("x_e0", true, false, e0), Err::Ok);
  ASSERT_EQ(Event::create("x_e1", true, false, e1), Err::Ok);
  ASSERT_EQ(NamedMutex::create("x_mut", true, mut), Err::Ok);
  auto* w = static_cast<std::uint32_t*>(mem.data());
  w[0] = 0x12345678;
  const std::uint64_t in64 = 0x1122334455667788ull;
  std::memcpy(w + 2, &in64, 8);

  Child peer(peerArgs(peerKind, {"exchange", "x"}));
  ASSERT_TRUE(peer.started());
  go.set();
  ASSERT_EQ(reply.wait(kLongMs), WaitResult::Signalled);
  EXPECT_EQ(w[4], ~0x12345678u);
  std::uint64_t out64 = 0;
  std::memcpy(&out64, w + 6, 8);
  EXPECT_EQ(out64, in64 + 1);
  EXPECT_EQ(w[8], std::uint32_t(WaitResult::Timeout)) << "we own the mutex";
  EXPECT_EQ(w[9], peerKind == Peer::Qemu32 ? 4u : 8u) << "pointer size of the peer";

  e1.set();
  EXPECT_TRUE(mut.unlock());
  ASSERT_EQ(reply.wait(kLongMs), WaitResult::Signalled);
  EXPECT_EQ(w[10], 1u) << "waitAny index";
  EXPECT_EQ(w[11], std::uint32_t(WaitResult::Signalled));
  EXPECT_EQ(w[12], 1u);

  go.set();
  ASSERT_EQ(reply.wait(kLongMs), WaitResult::Signalled);
  EXPECT_EQ(w[13], 1u);
  EXPECT_EQ(peer.waitExit(), 0);
  // The peer ended owning the mutex.
  EXPECT_EQ(mut.lock(kLongMs), WaitResult::Abandoned);
  EXPECT_TRUE(mut.unlock());
}

INSTANTIATE_TEST_SUITE_P(Peers, Exchange, ::testing::Values(Peer::Native, Peer::Qemu32),
                         [](const auto& info) {
                           return std::string(info.param == Peer::Native ? "native" : "qemu32");
                         });

}  // namespace
