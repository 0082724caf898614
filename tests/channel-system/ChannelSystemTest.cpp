// The channel server in this process, its clients in others: the 32-bit
// client library under qemu-i386 against the 64-bit server, a client killed
// without disconnecting, a connect caught between acceptance and its liveness
// object, and a two-process stress through the loopback router.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "RetryingRouter.h"
#include "SystemSupport.h"
#include "TempDir.h"
#include "Vorn.h"
#include "VornNames.h"

namespace {

using namespace chansys;

enum class Peer { Native64, Qemu32 };

std::string peerName(Peer p) { return p == Peer::Native64 ? "native64" : "qemu32"; }

// A 32-bit peer runs under qemu-i386, which configuring must have found.
void requirePeer(Peer p) {
  if (p == Peer::Qemu32) {
    ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  }
}

// Argument vector of a peer: "<program id|auto>" connects, replies go to
// program `replyTo`.
std::vector<std::string> peerArgs(Peer p, const std::string& server, const std::string& id, int replyTo) {
  std::vector<std::string> v;
  if (p == Peer::Qemu32) {
    v.push_back(QEMU_I386);
    v.push_back(VORN_PEER32);
  } else {
    v.push_back(VORN_PEER64);
  }
  v.insert(v.end(), {server, id, std::to_string(replyTo)});
  return v;
}

// Body bytes that depend on the packet's sequence number and position, so a
// packet that arrives twice, late or damaged is caught.
std::uint8_t pattern(std::uint32_t seq, std::uint32_t i) { return static_cast<std::uint8_t>(seq * 131 + i * 7 + 1); }

void fill(VornLumoMessageType& m, std::uint8_t to, std::uint8_t task, std::uint32_t seq, std::uint32_t size) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(&m);
  bytes[0] = to;
  if (size > 1) bytes[1] = task;
  for (std::uint32_t i = 2; i < size; ++i) bytes[i] = pattern(seq, i);
}

// Index of the first byte after byte 0 that differs, or 0 when all agree.
std::uint32_t firstMismatch(const VornLumoMessageType& m, std::uint8_t task, std::uint32_t seq, std::uint32_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&m);
  if (size > 1 && bytes[1] != task) return 1;
  for (std::uint32_t i = 2; i < size; ++i)
    if (bytes[i] != pattern(seq, i)) return i;
  return 0;
}

int liveClients(VornServer& s) {
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
  return s.CheckClients(stats);
}

// Runs the liveness scan until it reports `want` live clients or the
// deadline passes. The awaited change (a dead process's locks gone) has
// happened before the first call, so this normally returns at once.
bool scanUntil(VornServer& s, int want) {
  const auto deadline = Clock::now() + kLimit;
  while (liveClients(s) != want) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

constexpr std::uint8_t kStopTask = 0xFF;

class ChannelSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ns.path().empty());
    ASSERT_EQ(host.Start(name), 0);
  }

  // Tells a peer to disconnect and checks that it ends with 0.
  void stopPeer(LocalClient& via, Child& peer, std::uint8_t peerId) {
    auto m = std::make_unique<VornLumoMessageType>();
    fill(*m, peerId, kStopTask, 0, 4);
    ASSERT_EQ(via.send(*m, 4, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(peer.waitExit(Clock::now() + kLimit), 0);
  }

  qhtest::TestNamespace ns{"chansys"};
  // Unique per test, also within one run; the namespace is private anyway.
  inline static int serial = 0;
  const std::string name = "ChanSys" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  ChannelHost host;  // after ns: stopped before the directory goes
};

// ---- Both builds of the client library against this server ---------------

class PeerEchoTest : public ChannelSystemTest, public ::testing::WithParamInterface<Peer> {};

TEST_P(PeerEchoTest, PacketsBothWaysThenDisconnect) {
  ASSERT_NO_FATAL_FAILURE(requirePeer(GetParam()));
  constexpr std::uint8_t kMe = 0x10;
  LocalClient me(name, kMe);
  ASSERT_NE(me.get(), nullptr) << VornGetErrorString(me.error());

  // The peer asks for an id of its own choosing: the server assigns 0x81.
  Child peer(peerArgs(GetParam(), name, "auto", kMe));
  std::string said;
  const int peerId = waitReady(peer, &said);
  ASSERT_EQ(peerId, 0x81) << "peer said: " << said;

  struct Row {
    const char* legend;
    std::uint32_t size;
  };
  const Row rows[] = {
      {"id only", 1},           {"ids, no primitive", 2},     {"smallest message", 4},
      {"one padding byte", 5},  {"odd middle size", 1001},    {"a page", 4096},
      {"one short of 64 KiB", 65535}, {"exactly 64 KiB", 65536},
  };
  auto out = std::make_unique<VornLumoMessageType>();
  auto in = std::make_unique<VornLumoMessageType>();
  std::uint32_t seq = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    ++seq;
    const std::uint8_t task = static_cast<std::uint8_t>(seq);
    fill(*out, static_cast<std::uint8_t>(peerId), task, seq, r.size);
    ASSERT_EQ(me.send(*out, r.size, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_EQ(me.receive(*in, size, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(size, r.size);
    EXPECT_EQ(in->ProgramId, kMe) << "the peer stamps byte 0 with the reply id";
    EXPECT_EQ(firstMismatch(*in, task, seq, r.size), 0u);
  }

  // Both connected, then the peer disconnects on request and ends.
  std::uint32_t count = 0;
  ASSERT_EQ(VornGetConnectionCount(me.get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  stopPeer(me, peer, static_cast<std::uint8_t>(peerId));
  ASSERT_TRUE(host.WaitUntil([](const ChannelHost::Counters& c) { return c.Disconnected >= 1; }, kLimit));
  ASSERT_EQ(VornGetConnectionCount(me.get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  me.disconnect();
  ASSERT_TRUE(host.WaitUntil([](const ChannelHost::Counters& c) { return c.Disconnected >= 2; }, kLimit));
  EXPECT_EQ(liveClients(host.Server()), 0);
  EXPECT_EQ(host.Snapshot().Dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, PeerEchoTest, ::testing::Values(Peer::Native64, Peer::Qemu32),
                         [](const auto& info) { return peerName(info.param); });

// ---- A client that dies without disconnecting ------------------------------

TEST_F(ChannelSystemTest, KilledClientLosesChannelAtNextScanAndItsIdIsFree) {
  constexpr std::uint8_t kFirst = 0x10, kSender = 0x11, kVictim = 0x33;
  LocalClient first(name, kFirst);  // channel 0, given up below so a lower channel is free
  LocalClient sender(name, kSender);  // channel 1
  ASSERT_NE(first.get(), nullptr);
  ASSERT_NE(sender.get(), nullptr);
  Child peer(peerArgs(Peer::Native64, name, std::to_string(kVictim), kSender));
  ASSERT_EQ(waitReady(peer), kVictim);
  ShmView view(name);
  ASSERT_TRUE(view.valid());
  constexpr int kVictimChannel = 2;
  ASSERT_EQ(view.active(kVictimChannel), 1u);
  first.disconnect();

  // While the process lives its id is taken, also when it does not run.
  {
    LocalClient again(name, kVictim);
    EXPECT_EQ(again.get(), nullptr);
    EXPECT_EQ(again.error(), VORN_ERROR_CONNECTION_REFUSED);
  }
  peer.signal(SIGSTOP);
  {
    LocalClient again(name, kVictim);
    EXPECT_EQ(again.error(), VORN_ERROR_CONNECTION_REFUSED);
  }
  EXPECT_EQ(liveClients(host.Server()), 2);

  // Packets for the stopped peer stay in its up-link. One at a time: each
  // is routed, and the sender's down-link given back, before the next is
  // sent, so each finds the down-link free and is handed over at once. (A
  // packet counts as routed once it is placed, a moment before the router
  // lets go of the sender's buffer it was read from.)
  constexpr int kSenderChannel = 1;
  auto senderDownLinkFree = [&] {
    return std::atomic_ref<std::int32_t>(view.channel(kSenderChannel)->DownLink.FreeBuffersCount)
               .load(std::memory_order_acquire) == 2;
  };
  auto m = std::make_unique<VornLumoMessageType>();
  for (int seq = 1; seq <= 3; ++seq) {
    fill(*m, kVictim, 1, seq, 100);
    ASSERT_EQ(sender.send(*m, 100, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(host.WaitUntil([seq](const ChannelHost::Counters& c) { return c.Routed >= seq; }, kLimit)) << seq;
    ASSERT_TRUE(qhtest::waitUntil(senderDownLinkFree)) << seq;
  }
  EXPECT_EQ(host.Snapshot().Dropped, 0);
  EXPECT_LT(view.channel(kVictimChannel)->UpLink.FreeBuffersCount, 2);

  peer.kill9();
  ASSERT_TRUE(scanUntil(host.Server(), 1)) << "the scan kept the dead client's channel";
  EXPECT_EQ(view.active(kVictimChannel), 0u);

  // The id is free again and gets its old channel, not the lower free one,
  // with nothing left in either direction.
  LocalClient heir(name, kVictim);
  ASSERT_NE(heir.get(), nullptr) << VornGetErrorString(heir.error());
  EXPECT_EQ(view.active(0), 0u);
  EXPECT_EQ(view.active(kVictimChannel), 1u);
  EXPECT_EQ(view.channel(kVictimChannel)->UpLink.FreeBuffersCount, 2);
  EXPECT_EQ(view.channel(kVictimChannel)->DownLink.FreeBuffersCount, 2);
  std::uint32_t size = 0;
  EXPECT_EQ(VornGetPacketFromServer(heir.get(), m.get(), &size), VORN_ERROR_NO_DATA);
  EXPECT_EQ(liveClients(host.Server()), 2);

  // And it is served: a packet to it arrives.
  fill(*m, kVictim, 2, 9, 16);
  ASSERT_EQ(sender.send(*m, 16, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
  ASSERT_EQ(heir.receive(*m, size, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(firstMismatch(*m, 2, 9, 16), 0u);
}

// This process's client on channel 0 and an idle peer process on channel 1,
// for the tests that meddle with the peer's channel.
class PeerChannelTest : public ChannelSystemTest {
 protected:
  static constexpr std::uint8_t kSender = 0x11, kPeer = 0x33;
  static constexpr int kPeerChannel = 1;
  void SetUp() override {
    ChannelSystemTest::SetUp();
    sender = std::make_unique<LocalClient>(name, kSender);
    ASSERT_NE(sender->get(), nullptr);
    ASSERT_TRUE(peer.start(peerArgs(Peer::Native64, name, std::to_string(kPeer), kSender)));
    ASSERT_EQ(waitReady(peer), kPeer);
    view = std::make_unique<ShmView>(name);
    ASSERT_TRUE(view->valid());
  }
  std::unique_ptr<LocalClient> sender;
  Child peer;
  std::unique_ptr<ShmView> view;
};

// A client can write 0 over its channel's Active word (or overrun its
// down-link by 4 bytes into it). The liveness scan goes by the server's own
// record, so the channel is still counted while the client lives and freed
// once it dies.
TEST_F(PeerChannelTest, ZeroedActiveWordNeitherHidesNorLeaksAClient) {
  std::atomic_ref<std::uint32_t>(view->channel(kPeerChannel)->Active).store(0);
  EXPECT_EQ(liveClients(host.Server()), 2);

  peer.kill9();
  ASSERT_TRUE(scanUntil(host.Server(), 1));
  std::uint32_t count = 0;
  ASSERT_EQ(VornGetConnectionCount(sender->get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u) << "the dead client's channel was leaked";
  LocalClient newcomer(name, 0x44);
  ASSERT_NE(newcomer.get(), nullptr);
  EXPECT_EQ(view->active(kPeerChannel), 1u) << "the freed channel serves the next program";
}

// A channel dropped for garbage in its double buffers stays out of use while
// the client that wrote it lives (it still holds its view), and the liveness
// scan frees it once that client is gone.
TEST_F(PeerChannelTest, DroppedChannelWaitsUntilItsOwnerIsGone) {
  // The peer sits idle holding no down-link buffer; a record that claims
  // more than its buffer holds is committed in its name.
  VornChannelType* ch = view->channel(kPeerChannel);
  const std::uint32_t len = 60000;
  std::memcpy(ch->DownLink.Buffer1.Data, &len, sizeof len);
  BpCommitWriteBuffer(&ch->DownLink, 8);
  plat::Event dataIn;
  ASSERT_EQ(plat::Event::open(VornChannelEventName(name, "DL_DIE", kPeerChannel), dataIn), plat::Err::Ok);
  dataIn.set();
  ASSERT_TRUE(host.WaitUntil([](const ChannelHost::Counters& c) { return c.Disconnected >= 1; }, kLimit));
  EXPECT_EQ(view->active(kPeerChannel), 0u);

  {
    LocalClient sameId(name, kPeer);
    EXPECT_EQ(sameId.error(), VORN_ERROR_CONNECTION_REFUSED) << "its id is still held";
  }
  LocalClient other(name, 0x44);
  ASSERT_NE(other.get(), nullptr);
  EXPECT_EQ(view->active(kPeerChannel), 0u) << "the newcomer got another channel";
  EXPECT_EQ(liveClients(host.Server()), 2);

  peer.kill9();
  EXPECT_EQ(liveClients(host.Server()), 2);  // this scan frees the dropped channel
  LocalClient next(name, 0x55);
  ASSERT_NE(next.get(), nullptr);
  EXPECT_EQ(view->active(kPeerChannel), 1u) << "the lowest free channel is the freed one";
}

// ---- A server killed under its clients ------------------------------------

// kill -9 leaves every channel's Active set. Each packet call finds out on
// its own (asked at most four times a second) and answers the broken
// connection instead of "no data" or "sent" for ever.
TEST(ServerKilledTest, PacketCallsAnswerBrokenConnection) {
  qhtest::TestNamespace ns{"chansys"};
  const std::string name = "ChanKilled" + std::to_string(getpid());
  Child server({VORN_SERVER, name});
  ASSERT_EQ(server.readLine(Clock::now() + kLimit), "READY");
  LocalClient reader(name, 0x10), writer(name, 0x11), flusher(name, 0x12);
  ASSERT_NE(reader.get(), nullptr);
  ASSERT_NE(writer.get(), nullptr);
  ASSERT_NE(flusher.get(), nullptr);
  auto m = std::make_unique<VornLumoMessageType>();
  std::uint32_t size = 0;
  EXPECT_EQ(VornGetPacketFromServer(reader.get(), m.get(), &size), VORN_ERROR_NO_DATA) << "alive: just no data";

  server.kill9();
  EXPECT_TRUE(qhtest::waitUntil([&] {
    return VornGetPacketFromServer(reader.get(), m.get(), &size) == VORN_ERROR_BROKEN_CONNECTION;
  })) << "get";
  // A send asks too, whether the buffers have room or not.
  fill(*m, 0x11, 1, 1, 40000);
  EXPECT_TRUE(qhtest::waitUntil([&] {
    return VornSendPacketToServer(writer.get(), m.get(), 40000) == VORN_ERROR_BROKEN_CONNECTION;
  })) << "send";
  EXPECT_TRUE(qhtest::waitUntil(
      [&] { return VornSendPendingPacketsToServer(flusher.get()) == VORN_ERROR_BROKEN_CONNECTION; }))
      << "pending";
  EXPECT_EQ(VornSendPacketToServer(reader.get(), m.get(), 4), VORN_ERROR_BROKEN_CONNECTION)
      << "once found out, every call of that connection says so";
}

// A client that waits on its data-in event without end hears of the kill:
// a dead server never sets the event, so the wait asks between its slices.
TEST(ServerKilledTest, AWaitWithoutEndAnswersBrokenConnection) {
  qhtest::TestNamespace ns{"chansys"};
  const std::string name = "ChanKilledWait" + std::to_string(getpid());
  Child server({VORN_SERVER, name});
  ASSERT_EQ(server.readLine(Clock::now() + kLimit), "READY");
  LocalClient reader(name, 0x10), both(name, 0x11);
  ASSERT_NE(reader.get(), nullptr);
  ASSERT_NE(both.get(), nullptr);
  void* const in = reader.get()->UlDataInEvent;
  ASSERT_EQ(VornResetEvent(reader.get(), in), VORN_ERROR_SUCCESS);
  ASSERT_EQ(VornResetEvent(both.get(), both.get()->UlDataInEvent), VORN_ERROR_SUCCESS);
  ASSERT_EQ(VornResetEvent(both.get(), both.get()->DlFreeSpaceEvent), VORN_ERROR_SUCCESS);
  auto waiter = std::async(std::launch::async, [&] { return VornWaitForEvent(reader.get(), in, VORN_WAIT_INFINITE); });
  std::uint32_t mask = VORN_EVENT_DATA_IN | VORN_EVENT_FREE_SPACE;
  auto bothWaiter =
      std::async(std::launch::async, [&] { return VornWaitForEvents(both.get(), &mask, VORN_WAIT_INFINITE); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "alive: it waits";
  EXPECT_EQ(bothWaiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "alive: it waits";
  server.kill9();
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready) << "the wait never heard of the kill";
  EXPECT_EQ(waiter.get(), VORN_ERROR_BROKEN_CONNECTION);
  ASSERT_EQ(bothWaiter.wait_for(kLimit), std::future_status::ready) << "the two-handle wait never heard of the kill";
  EXPECT_EQ(bothWaiter.get(), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_EQ(mask, 0u) << "no handle was set";
}

// The tests that run a server program of their own, with a peer of either
// build.
class ServerProcessTest : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(requirePeer(GetParam())); }
  // Unique per test and build.
  std::string serverName(const std::string& stem) const { return stem + std::to_string(getpid()) + peerName(GetParam()); }

  qhtest::TestNamespace ns{"chansys"};  // outlives the test's programs
};

// A program streaming into a server that was killed hears of it from its
// sends, well before its buffers fill: the peer sends a 4-byte packet every
// 2 ms, so the dead server's two buffers take more than 17 s to fill, and
// only the send's own ask can end the stream before then (within about a
// quarter of a second; the limit here leaves a loaded machine and qemu all
// the room they need).
class StreamIntoKilledServerTest : public ServerProcessTest {};

TEST_P(StreamIntoKilledServerTest, SendAnswersBrokenConnectionWhileTheBuffersHaveRoom) {
  const std::string name = serverName("ChanStream");
  Child server({VORN_SERVER, name});
  ASSERT_EQ(server.readLine(Clock::now() + kLimit), "READY");
  // Its packets go to an id nobody holds: the server drops them, and its
  // buffers never fill while it lives.
  std::vector<std::string> args = peerArgs(GetParam(), name, "auto", 0x10);
  args.push_back("--stream");
  Child peer(args);
  std::string said;
  ASSERT_EQ(waitReady(peer, &said), 0x81) << "peer said: " << said;
  ASSERT_EQ(peer.readLine(Clock::now() + kLimit), "SENDING");
  server.kill9();
  const auto killed = Clock::now();
  EXPECT_EQ(peer.waitExit(killed + 15s), 3) << "the sends never heard of the kill";
  RecordProperty("ms_to_broken_connection",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
}

INSTANTIATE_TEST_SUITE_P(Builds, StreamIntoKilledServerTest, ::testing::Values(Peer::Native64, Peer::Qemu32),
                         [](const auto& info) { return peerName(info.param); });

// Whether process `pid` is stopped (by SIGSTOP): its state in /proc.
bool processStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

// A control request that waits for its answer while its server goes hears
// of it: the server is held (SIGSTOP) so that the request stays unanswered,
// the peer is held inside its wait while the server is killed, and once let
// go the request answers the broken connection. A wait that only ran out
// would answer the request's failure code (18) instead.
class RequestWhileTheServerGoesTest : public ServerProcessTest {};

TEST_P(RequestWhileTheServerGoesTest, AnswersBrokenConnectionOnceTheServerHasGone) {
  const std::string name = serverName("ChanAsk");
  Child server({VORN_SERVER, name});
  ASSERT_EQ(server.readLine(Clock::now() + kLimit), "READY");
  std::vector<std::string> args = peerArgs(GetParam(), name, "auto", 0x10);
  args.push_back("--ask");
  Child peer(args);
  std::string said;
  ASSERT_EQ(waitReady(peer, &said), 0x81) << "peer said: " << said;
  ASSERT_TRUE(peer.writeLine("ask"));
  ASSERT_EQ(peer.readLine(Clock::now() + kLimit), "ANSWER 0") << "a live server answers";

  ShmView view(name);
  ASSERT_TRUE(view.valid());
  plat::NamedMutex clientMutex;
  ASSERT_EQ(plat::NamedMutex::open(VornObjectName(name, "_CLMUT"), clientMutex), plat::Err::Ok);
  auto requests = [&] { return std::atomic_ref<std::uint32_t>(view.header()->RequestCounter).load(); };
  const std::uint32_t before = requests();
  server.signal(SIGSTOP);
  ASSERT_TRUE(qhtest::waitUntil([&] { return processStopped(server.pid()); }));
  ASSERT_TRUE(peer.writeLine("ask"));
  ASSERT_TRUE(qhtest::waitUntil([&] { return requests() != before; })) << "the request was never sent";
  peer.signal(SIGSTOP);
  ASSERT_TRUE(qhtest::waitUntil([&] { return processStopped(peer.pid()); }));
  // The peer is inside its request while it holds the client mutex.
  ASSERT_EQ(clientMutex.lock(0), plat::WaitResult::Timeout) << "the request ended before the peer was held";
  server.kill9();
  peer.signal(SIGCONT);
  EXPECT_EQ(peer.readLine(Clock::now() + kLimit), "ANSWER 5");
  peer.closeStdin();
  EXPECT_EQ(peer.waitExit(Clock::now() + kLimit), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, RequestWhileTheServerGoesTest, ::testing::Values(Peer::Native64, Peer::Qemu32),
                         [](const auto& info) { return peerName(info.param); });

// ---- A killed server's name taken by a new one ----------------------------

// kill -9 of the server while its clients hold their connections: a new
// server of the name starts all the same (the dead one's objects are stale
// once its lock is free), each old client's next call answers the broken
// connection at once, and it connects again, the 32-bit client under
// qemu-i386 too. A live server of the name is still refused.
class RestartAfterKillTest : public ServerProcessTest {};

TEST_P(RestartAfterKillTest, NewServerStartsAndOldClientsConnectAgain) {
  const std::string name = serverName("ChanRestart");
  Child first({VORN_SERVER, name});
  ASSERT_EQ(first.readLine(Clock::now() + kLimit), "READY");
  constexpr std::uint8_t kMe = 0x10;
  auto me = std::make_unique<LocalClient>(name, kMe);
  ASSERT_NE(me->get(), nullptr) << VornGetErrorString(me->error());
  std::vector<std::string> args = peerArgs(GetParam(), name, "auto", kMe);
  args.push_back("--reconnect");
  Child peer(args);
  std::string said;
  ASSERT_EQ(waitReady(peer, &said), 0x81) << "peer said: " << said;

  auto out = std::make_unique<VornLumoMessageType>();
  auto in = std::make_unique<VornLumoMessageType>();
  // One packet to the peer and its echo back, through whichever server runs.
  const auto roundTrip = [&](std::uint32_t seq) {
    fill(*out, 0x81, 1, seq, 64);
    ASSERT_EQ(me->send(*out, 64, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_EQ(me->receive(*in, size, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(firstMismatch(*in, 1, seq, 64), 0u);
  };
  roundTrip(1);

  first.kill9();
  Child second({VORN_SERVER, name});
  ASSERT_EQ(second.readLine(Clock::now() + kLimit), "READY") << "the dead server's clients block no restart";

  // The old connection knows at once: no request waits for a dead server.
  const auto asked = Clock::now();
  std::uint32_t count = 0;
  EXPECT_EQ(VornGetConnectionCount(me->get(), &count), VORN_ERROR_BROKEN_CONNECTION);
  std::uint32_t size = 0;
  EXPECT_EQ(VornGetPacketFromServer(me->get(), in.get(), &size), VORN_ERROR_BROKEN_CONNECTION);
  me.reset();
  // Below the 4 s the two took when each asked the dead server, with room
  // for a loaded machine.
  EXPECT_LT(Clock::now() - asked, 3s) << "a request and a disconnect, each 2 s when the dead server was asked";
  me = std::make_unique<LocalClient>(name, kMe);
  ASSERT_NE(me->get(), nullptr) << VornGetErrorString(me->error());
  ASSERT_EQ(waitReady(peer, &said), 0x81) << "the peer connects again; it said: " << said;
  roundTrip(2);
  ASSERT_EQ(VornGetConnectionCount(me->get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);

  Child third({VORN_SERVER, name});
  EXPECT_EQ(third.readLine(Clock::now() + kLimit), "FAIL 6") << "a live server keeps its name";
  EXPECT_EQ(third.waitExit(Clock::now() + kLimit), 1);

  fill(*out, 0x81, kStopTask, 0, 4);
  ASSERT_EQ(me->send(*out, 4, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
  EXPECT_EQ(peer.waitExit(Clock::now() + kLimit), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, RestartAfterKillTest, ::testing::Values(Peer::Native64, Peer::Qemu32),
                         [](const auto& info) { return peerName(info.param); });

// The gate of vorn_follower64 (check_gate.cpp): while it is open, a
// follower whose check found its server's creator gone stays inside that
// check, as a descheduled one would.
class CheckGate {
 public:
  explicit CheckGate(const std::string& server) {
    setenv("QH_CHECK_GATE", dir_.path().c_str(), 1);
    setenv("QH_CHECK_GATE_FILE", plat::encodeName(server).c_str(), 1);
  }
  ~CheckGate() {
    close();
    unsetenv("QH_CHECK_GATE");
    unsetenv("QH_CHECK_GATE_FILE");
  }
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  void open() {
    const int fd = ::open(gate().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  void close() { std::filesystem::remove(gate()); }
  // Followers waiting inside their check now.
  int inside() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      n += e.path().filename().string().rfind("in.", 0) == 0;
    return n;
  }

 private:
  std::string gate() const { return dir_.path() + "/hold"; }
  qhtest::TempDir dir_{"check-gate"};
};

// Programs that follow a server (connect, read until it is gone, connect
// again at once) ask now and then whether it lives. The server is killed
// and a new one of the name started at once, again and again, while every
// follower sits inside its check and this process holds the dead creator's
// lock file, as a client of the older build does inside its check: every
// new server starts, a connect during the switch-over hears "not found",
// and a control request of a connection to the killed server answers the
// broken connection, not the time-out. A 32-bit follower runs along.
TEST(RestartUnderFollowersTest, EveryRestartStartsWhileFollowersSitInTheirChecks) {
  ASSERT_NO_FATAL_FAILURE(requirePeer(Peer::Qemu32));
  qhtest::TestNamespace ns{"chansys"};
  const std::string name = "ChanFollowed" + std::to_string(getpid());
  CheckGate gate(name);
  auto server = std::make_unique<Child>(std::vector<std::string>{VORN_SERVER, name});
  ASSERT_EQ(server->readLine(Clock::now() + kLimit), "READY");
  constexpr int kFollowers = 3;
  constexpr int kRestarts = 10;
  constexpr std::uint8_t kMe = 0x10;
  std::vector<std::unique_ptr<Child>> followers;
  for (int i = 0; i < kFollowers; ++i)
    followers.push_back(std::make_unique<Child>(
        std::vector<std::string>{VORN_FOLLOWER64, name, "auto", std::to_string(kMe), "--reconnect"}));
  std::vector<std::string> args = peerArgs(Peer::Qemu32, name, "auto", kMe);
  args.push_back("--reconnect");
  followers.push_back(std::make_unique<Child>(args));
  const std::string lockFile = ns.path() + "/" + plat::encodeName(name) + ".lock";

  for (int round = 1; round <= kRestarts; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    std::string said;
    for (auto& f : followers) ASSERT_GT(waitReady(*f, &said), 0) << "a follower said: " << said;
    LocalClient old(name, kMe);
    ASSERT_NE(old.get(), nullptr) << VornGetErrorString(old.error());

    ASSERT_NO_FATAL_FAILURE(gate.open());
    server->kill9();
    ASSERT_TRUE(qhtest::waitUntil([&] { return gate.inside() > 0; }, kLimit)) << "no follower asked";
    EXPECT_TRUE(qhtest::waitUntil([&] { return gate.inside() == kFollowers; }, kLimit))
        << gate.inside() << " of " << kFollowers << " followers found the creator gone; one inside fooled the others";
    const int olderCheck = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(olderCheck, 0);
    EXPECT_EQ(flock(olderCheck, LOCK_EX | LOCK_NB), 0) << "a follower's check holds the lock file";
    std::uint32_t count = 0;
    EXPECT_EQ(VornGetConnectionCount(old.get(), &count), VORN_ERROR_BROKEN_CONNECTION);
    {
      LocalClient between(name, kMe + 1);
      EXPECT_EQ(between.error(), VORN_ERROR_SERVER_NOT_FOUND);
    }
    server = std::make_unique<Child>(std::vector<std::string>{VORN_SERVER, name});
    ASSERT_EQ(server->readLine(Clock::now() + kLimit), "READY") << "the new server was refused";
    ::close(olderCheck);
    gate.close();
  }
}

// A client of a killed server holds on to its connection, and so to the
// liveness object of its id 0x81, while a new server of the name runs (in
// this process here, so that its scan can be run). A new program is not
// refused for it: asking for any id it gets the next one, asking for that
// very id it gets it; the count holds the programs the new server serves;
// and the old client letting go leaves the new holder of 0x81 alive.
class DeadServersClientTest : public ServerProcessTest {};

TEST_P(DeadServersClientTest, NewProgramsConnectAtTheirFirstTry) {
  const std::string name = serverName("ChanGhost");
  Child first({VORN_SERVER, name});
  ASSERT_EQ(first.readLine(Clock::now() + kLimit), "READY");
  auto old = std::make_unique<LocalClient>(name, 0x81);
  ASSERT_NE(old->get(), nullptr) << VornGetErrorString(old->error());
  first.kill9();
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);

  constexpr std::uint8_t kMe = 0x10;
  LocalClient me(name, kMe);
  ASSERT_NE(me.get(), nullptr) << VornGetErrorString(me.error());
  std::string said;
  Child anyId(peerArgs(GetParam(), name, "auto", kMe));
  EXPECT_EQ(waitReady(anyId, &said), 0x82) << "the peer said: " << said;
  Child sameId(peerArgs(GetParam(), name, std::to_string(0x81), kMe));
  ASSERT_EQ(waitReady(sameId, &said), 0x81) << "the peer said: " << said;
  std::uint32_t count = 0;
  ASSERT_EQ(VornGetConnectionCount(me.get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 3u);

  old.reset();
  EXPECT_EQ(liveClients(host.Server()), 3) << "the old client took the new 0x81's liveness object with it";
  auto m = std::make_unique<VornLumoMessageType>();
  for (const std::uint8_t peer : {0x81, 0x82}) {
    SCOPED_TRACE(int(peer));
    fill(*m, peer, 1, peer, 16);
    ASSERT_EQ(me.send(*m, 16, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_EQ(me.receive(*m, size, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(firstMismatch(*m, 1, peer, 16), 0u);
  }
  using Stop = std::pair<std::uint8_t, Child*>;
  for (auto [peer, child] : {Stop{0x81, &sameId}, Stop{0x82, &anyId}}) {
    fill(*m, peer, kStopTask, 0, 4);
    ASSERT_EQ(me.send(*m, 4, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(child->waitExit(Clock::now() + kLimit), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, DeadServersClientTest, ::testing::Values(Peer::Native64, Peer::Qemu32),
                         [](const auto& info) { return peerName(info.param); });

// A connect that fails after the server accepted it (here its liveness
// object cannot be made: a directory stands at its name) gives its channel
// back before it returns, instead of leaving it taken until a scan.
TEST_F(ChannelSystemTest, ConnectThatFailsAfterAcceptanceGivesItsChannelBack) {
  LocalClient me(name, 0x10);
  ASSERT_NE(me.get(), nullptr);
  const std::string blocked = ns.path() + "/" + plat::encodeName(VornAliveName(name, 0x45));
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  {
    LocalClient refused(name, 0x45);
    EXPECT_EQ(refused.get(), nullptr);
    EXPECT_EQ(refused.error(), VORN_ERROR_CONNECTION_REFUSED);
  }
  std::uint32_t count = 0;
  ASSERT_EQ(VornGetConnectionCount(me.get(), &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u) << "the refused connect still holds a channel";
  ASSERT_EQ(::rmdir(blocked.c_str()), 0);
  LocalClient again(name, 0x45);
  EXPECT_NE(again.get(), nullptr) << VornGetErrorString(again.error());
}

// ---- A connect between acceptance and its liveness object ------------------

// Plays a client by hand: takes the client mutex, has a connect accepted,
// and holds the mutex as a client does until its liveness object exists.
// The scan must not free that channel while the mutex is held; once it is
// released, the channel lives exactly when the liveness object exists.
TEST_F(ChannelSystemTest, ScanSparesConnectStillHoldingTheClientMutex) {
  struct Row {
    const char* legend;
    bool createsLiveness;
    int liveAfterRelease;
  };
  const Row rows[] = {
      {"client created its liveness object", true, 1},
      {"client vanished before creating it", false, 0},
  };
  ShmView view(name);
  ASSERT_TRUE(view.valid());
  plat::NamedMutex mutex;
  plat::Event request, response;
  ASSERT_EQ(plat::NamedMutex::open(VornObjectName(name, "_CLMUT"), mutex), plat::Err::Ok);
  ASSERT_EQ(plat::Event::open(VornObjectName(name, "_CRQEV"), request), plat::Err::Ok);
  ASSERT_EQ(plat::Event::open(VornObjectName(name, "_SRSPEV"), response), plat::Err::Ok);

  std::uint8_t id = 0x44;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    ++id;
    ASSERT_EQ(mutex.lock(2000), plat::WaitResult::Signalled);
    VornShmHeaderType* h = view.header();
    const std::uint32_t mine =
        std::atomic_ref<std::uint32_t>(h->RequestCounter).fetch_add(1, std::memory_order_acq_rel) + 1;
    h->Command = VORN_CMD_CONNECT;
    h->ProgramId = id;
    ASSERT_TRUE(response.reset());
    ASSERT_TRUE(request.set());
    const auto deadline = Clock::now() + kLimit;
    while (std::atomic_ref<std::uint32_t>(h->ResponseCounter).load(std::memory_order_acquire) != mine) {
      ASSERT_EQ(response.wait(msLeft(deadline)), plat::WaitResult::Signalled) << "no answer";
      response.reset();
    }
    ASSERT_EQ(h->Status, static_cast<std::uint32_t>(VORN_STATUS_OK));
    const int channel = static_cast<int>(h->Result);
    ASSERT_EQ(view.active(channel), 1u);

    // Accepted, no liveness object yet, mutex held: kept, scan after scan.
    for (int scan = 0; scan < 3; ++scan) EXPECT_EQ(liveClients(host.Server()), 1);
    EXPECT_EQ(view.active(channel), 1u);

    plat::Event alive;
    if (r.createsLiveness) {
      ASSERT_EQ(plat::Event::create(VornAliveName(name, id), true, false, alive), plat::Err::Ok);
    }
    ASSERT_TRUE(mutex.unlock());
    EXPECT_EQ(liveClients(host.Server()), r.liveAfterRelease);
    EXPECT_EQ(view.active(channel), static_cast<std::uint32_t>(r.liveAfterRelease));

    alive.close();  // the first row's client goes too: the next row starts empty
    ASSERT_TRUE(scanUntil(host.Server(), 0));
  }
}

// ---- Stress: every packet exactly once, in order ---------------------------

enum class Router { Host, Retrying };

struct StressRow {
  const char* legend;
  Peer peer;
  Router router;
  std::uint32_t packets;
  std::uint32_t window;  // packets in flight
};

class StressTest : public ::testing::TestWithParam<StressRow> {
 protected:
  qhtest::TestNamespace ns{"chansys"};
  inline static int serial = 0;
  const std::string name = "ChanStress" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  ChannelHost host;
  RetryingRouter retrying;
};

// The test keeps packets in flight to an echoing peer; sizes vary, so records
// straddle buffer hand-overs at changing places. A lost wake on either side
// stalls the exchange until the deadline fails it.
//
// One packet in flight goes through the plain ChannelHost: its router drops a
// packet at the first refusal, which one packet in flight never meets. More
// in flight go through the router that offers a refused packet again: a
// reader descheduled for a few milliseconds finds both its up-link buffers
// committed, and only the retries keep that from losing packets.
TEST_P(StressTest, EveryPacketOnceAndInOrder) {
  const StressRow row = GetParam();
  ASSERT_NO_FATAL_FAILURE(requirePeer(row.peer));
  const bool viaHost = row.router == Router::Host;
  VornServer& server = viaHost ? host.Server() : retrying.Server();
  ASSERT_EQ(viaHost ? host.Start(name) : retrying.Start(name), 0);
  auto dropped = [&] { return viaHost ? host.Snapshot().Dropped : retrying.Dropped(); };

  constexpr std::uint8_t kMe = 0x20, kPeer = 0x21;
  LocalClient me(name, kMe);
  ASSERT_NE(me.get(), nullptr);
  Child peer(peerArgs(row.peer, name, std::to_string(kPeer), kMe));
  ASSERT_EQ(waitReady(peer), kPeer);

  auto sizeOf = [](std::uint32_t seq) { return 8 + (seq * 37) % 300; };
  auto out = std::make_unique<VornLumoMessageType>();
  auto in = std::make_unique<VornLumoMessageType>();
  plat::Event* waits[] = {&me.dataIn(), &me.freeSpace()};
  std::uint32_t sent = 0, received = 0;
  auto deadline = Clock::now() + kLimit;  // moves on with every step forward
  while (received < row.packets) {
    bool progress = false;
    me.freeSpace().reset();  // before the sends: a release after them wakes us
    while (sent < row.packets && sent - received < row.window) {
      const std::uint32_t size = sizeOf(sent);
      fill(*out, kPeer, 1, sent, size);
      // The sequence number travels in the body too, for a readable failure.
      std::memcpy(&out->Message.Data[2], &sent, sizeof sent);
      const VornErrorType e = VornSendPacketToServer(me.get(), out.get(), size);
      if (e == VORN_ERROR_NO_DATA) break;
      ASSERT_EQ(e, VORN_ERROR_SUCCESS);
      ++sent;
      progress = true;
    }
    const VornErrorType p = VornSendPendingPacketsToServer(me.get());
    ASSERT_TRUE(p == VORN_ERROR_SUCCESS || p == VORN_ERROR_NO_DATA) << VornGetErrorString(p);
    me.dataIn().reset();
    for (;;) {
      std::uint32_t size = 0;
      const VornErrorType e = VornGetPacketFromServer(me.get(), in.get(), &size);
      if (e == VORN_ERROR_NO_DATA) break;
      ASSERT_EQ(e, VORN_ERROR_SUCCESS);
      ASSERT_LT(received, sent) << "a packet that was never sent";
      std::uint32_t carried = 0;
      std::memcpy(&carried, &in->Message.Data[2], sizeof carried);
      ASSERT_EQ(carried, received) << "lost, repeated or out of order; the router dropped " << dropped();
      ASSERT_EQ(size, sizeOf(received));
      ASSERT_EQ(in->ProgramId, kMe);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.get());
      for (std::uint32_t i = 8; i < size; ++i) ASSERT_EQ(bytes[i], pattern(received, i)) << "byte " << i;
      ++received;
      progress = true;
    }
    if (progress) {
      deadline = Clock::now() + kLimit;
      continue;
    }
    ASSERT_GE(plat::waitAny(waits, msLeft(deadline)), 0)
        << "stalled with " << sent << " sent and " << received << " received";
  }
  auto stop = std::make_unique<VornLumoMessageType>();
  fill(*stop, kPeer, kStopTask, 0, 4);
  ASSERT_EQ(me.send(*stop, 4, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
  EXPECT_EQ(peer.waitExit(Clock::now() + kLimit), 0);
  EXPECT_EQ(dropped(), 0);
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
  ASSERT_EQ(server.CheckClients(stats), 1);
  EXPECT_EQ(stats[0].PacketsFromClient, row.packets + 1);  // and the stop packet
  EXPECT_EQ(stats[0].PacketsToClient, row.packets);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StressTest,
    ::testing::Values(StressRow{"native64_pingpong", Peer::Native64, Router::Host, 20000, 1},
                      StressRow{"qemu32_pingpong", Peer::Qemu32, Router::Host, 5000, 1},
                      StressRow{"native64_pipelined", Peer::Native64, Router::Retrying, 20000, 64},
                      StressRow{"qemu32_pipelined", Peer::Qemu32, Router::Retrying, 20000, 64}),
    [](const auto& info) { return std::string(info.param.legend); });

// ---- The wait on both handles -----------------------------------------------

// VornWaitForEvents answers which of the asked handles are set: each mask
// against each state of the two events, then a waiter on both woken by
// each event in turn, and the masks it refuses.
TEST_F(ChannelSystemTest, WaitForEventsAnswersWhichAskedHandleIsSet) {
  LocalClient a(name, 0x10), b(name, 0x20);
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  constexpr std::uint32_t kIn = VORN_EVENT_DATA_IN, kSpace = VORN_EVENT_FREE_SPACE, kBoth = kIn | kSpace;
  struct Row {
    bool in, space;
    std::uint32_t mask;
    VornErrorType result;
    std::uint32_t set;
  } rows[] = {
      {false, false, kIn, VORN_ERROR_NO_DATA, 0},      {false, false, kSpace, VORN_ERROR_NO_DATA, 0},
      {false, false, kBoth, VORN_ERROR_NO_DATA, 0},    {true, false, kIn, VORN_ERROR_SUCCESS, kIn},
      {true, false, kSpace, VORN_ERROR_NO_DATA, 0},    {true, false, kBoth, VORN_ERROR_SUCCESS, kIn},
      {false, true, kIn, VORN_ERROR_NO_DATA, 0},       {false, true, kSpace, VORN_ERROR_SUCCESS, kSpace},
      {false, true, kBoth, VORN_ERROR_SUCCESS, kSpace}, {true, true, kIn, VORN_ERROR_SUCCESS, kIn},
      {true, true, kSpace, VORN_ERROR_SUCCESS, kSpace}, {true, true, kBoth, VORN_ERROR_SUCCESS, kBoth},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "in " << row.in << ", space " << row.space << ", mask " << row.mask);
    row.in ? b.dataIn().set() : b.dataIn().reset();
    row.space ? b.freeSpace().set() : b.freeSpace().reset();
    for (const std::uint32_t timeout : {0u, 20u}) {
      std::uint32_t mask = row.mask;
      EXPECT_EQ(VornWaitForEvents(b.get(), &mask, timeout), row.result) << "timeout " << timeout;
      EXPECT_EQ(mask, row.set) << "timeout " << timeout;
    }
    EXPECT_EQ(b.dataIn().isSet(), row.in) << "the wait resets nothing";
    EXPECT_EQ(b.freeSpace().isSet(), row.space) << "the wait resets nothing";
  }

  // A waiter without end on both wakes for a packet that comes in, then for
  // the server releasing its own send buffer.
  b.dataIn().reset();
  b.freeSpace().reset();
  std::uint32_t mask = kBoth;
  auto waiter = std::async(std::launch::async, [&] { return VornWaitForEvents(b.get(), &mask, VORN_WAIT_INFINITE); });
  auto m = std::make_unique<VornLumoMessageType>();
  fill(*m, 0x20, 1, 1, 16);
  ASSERT_EQ(a.send(*m, 16, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready) << "a packet came in, the waiter slept on";
  EXPECT_EQ(waiter.get(), VORN_ERROR_SUCCESS);
  EXPECT_EQ(mask, kIn);
  b.dataIn().reset();
  mask = kBoth;
  waiter = std::async(std::launch::async, [&] { return VornWaitForEvents(b.get(), &mask, VORN_WAIT_INFINITE); });
  fill(*m, 0x10, 1, 2, 16);
  ASSERT_EQ(VornSendPacketToServer(b.get(), m.get(), 16), VORN_ERROR_SUCCESS) << "handed over at once";
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready) << "the server took the buffer, the waiter slept on";
  EXPECT_EQ(waiter.get(), VORN_ERROR_SUCCESS);
  EXPECT_EQ(mask & kSpace, kSpace);

  for (const std::uint32_t bad : {0u, 4u, kBoth | 0x80000000u}) {
    mask = bad;
    EXPECT_EQ(VornWaitForEvents(b.get(), &mask, 0), VORN_ERROR_UNSPECIFIED) << bad;
    EXPECT_EQ(mask, bad) << "a refused mask is left as it was";
  }
  EXPECT_EQ(VornWaitForEvents(b.get(), nullptr, 0), VORN_ERROR_UNSPECIFIED);
  mask = kBoth;
  EXPECT_EQ(VornWaitForEvents(nullptr, &mask, 0), VORN_ERROR_UNSPECIFIED);
}

// ---- A ring of programs that wait for data in or free space at once --------

// Each program of the ring streams numbered packets to the next while it
// takes the previous one's, through the loopback router as the port server
// runs it (a refused packet offered again for a second, then dropped). A
// program that waited only for room to send while its own up-link filled
// would hold up the router and the one before it, until packets are
// dropped; waiting for either event, every program keeps reading, and
// every packet arrives once and in order.
struct RingRow {
  const char* legend;
  std::vector<Peer> members;
  int packets;
};

class RingTest : public ::testing::TestWithParam<RingRow> {};

TEST_P(RingTest, NoProgramStallsAndNothingIsDropped) {
  const RingRow& row = GetParam();
  for (Peer p : row.members) {
    ASSERT_NO_FATAL_FAILURE(requirePeer(p));
  }
  qhtest::TestNamespace ns{"chansys"};
  const std::string name = "ChanRing" + std::to_string(getpid()) + row.legend;
  RetryingRouter router;
  ASSERT_EQ(router.Start(name), 0);
  const std::size_t n = row.members.size();
  auto idOf = [](std::size_t i) { return static_cast<std::uint8_t>(0x30 + i); };
  std::vector<std::unique_ptr<Child>> ring;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> args;
    if (row.members[i] == Peer::Qemu32) args = {QEMU_I386, VORN_RING32};
    else args = {VORN_RING64};
    args.insert(args.end(), {name, std::to_string(idOf(i)), std::to_string(idOf((i + 1) % n)),
                             std::to_string(row.packets), "1200"});
    ring.push_back(std::make_unique<Child>(args));
    ASSERT_EQ(ring.back()->readLine(Clock::now() + kLimit), "READY") << "program " << i;
  }
  // Started only once all are connected: a packet for a program not yet
  // there would be dropped.
  for (auto& c : ring) ASSERT_TRUE(c->writeLine("go"));
  // The ring moves on as long as every program does; a stall ends in
  // dropped packets, which the next program reports at once.
  const auto deadline = Clock::now() + 4 * kLimit;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string line = ring[i]->readLine(deadline);
    ASSERT_EQ(line, "DONE") << "program " << i << " ended with " << ring[i]->waitExit(Clock::now()) << ": "
                            << ring[i]->readAll(Clock::now()) << "; the router dropped " << router.Dropped();
  }
  EXPECT_EQ(router.Dropped(), 0);
  LocalClient stopper(name, 0x2F);
  ASSERT_NE(stopper.get(), nullptr);
  auto m = std::make_unique<VornLumoMessageType>();
  for (std::size_t i = 0; i < n; ++i) {
    fill(*m, idOf(i), kStopTask, 0, 4);
    ASSERT_EQ(stopper.send(*m, 4, Clock::now() + kLimit), VORN_ERROR_SUCCESS);
    EXPECT_EQ(ring[i]->waitExit(Clock::now() + kLimit), 0) << "program " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, RingTest,
    ::testing::Values(RingRow{"native64_five", {Peer::Native64, Peer::Native64, Peer::Native64, Peer::Native64,
                                                Peer::Native64}, 4000},
                      RingRow{"with_qemu32", {Peer::Native64, Peer::Qemu32, Peer::Native64}, 1500}),
    [](const auto& info) { return std::string(info.param.legend); });

}  // namespace
