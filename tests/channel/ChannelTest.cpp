// The channel server and the 64-bit client library in one process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "Deadline.h"
#include "NamedObjects.h"
#include "QuietServerHost.h"
#include "TestNamespace.h"
#include "UpLinkPace.h"
#include "VornNames.h"

namespace {

using namespace std::chrono_literals;

// Host that does nothing with what the server posts: packets stay in the
// channels for the test to take with GetPacket.
class QuietHost : public qhtest::QuietServerHost {
 public:
  bool ClientGetServerVersion(VornVersionInfoType* v) override {
    *v = {1, 2, 3, 0};
    return true;
  }
};

struct Client {
  VornClientType* c = nullptr;
  VornErrorType err = VORN_ERROR_UNSPECIFIED;
  VornProgramIdType pid = 0;
  Client() = default;
  Client(const std::string& server, int id) {
    if (id == VORN_PID_AUTO)
      c = VornConnectLocalAutoPid(&err, server.c_str(), &pid);
    else {
      c = VornConnectLocal(&err, server.c_str(), static_cast<VornProgramIdType>(id));
      pid = static_cast<VornProgramIdType>(id);
    }
  }
  Client(Client&& o) noexcept : c(o.c), err(o.err), pid(o.pid) { o.c = nullptr; }
  ~Client() {
    if (c) VornDisconnect(c);
  }
};

VornLumoMessageType message(std::uint8_t to, std::uint8_t tag, std::uint32_t size) {
  VornLumoMessageType m{};
  m.ProgramId = to;
  m.TaskId = tag;
  for (std::uint32_t i = 2; i < size; ++i) m.Message.Data[i - 2] = static_cast<std::uint8_t>(i * 7 + tag);
  return m;
}

class ChannelTest : public ::testing::Test {
 protected:
  qhtest::TestNamespace ns{"chan"};
  std::string name = "ChanTest" + std::to_string(getpid());
};

TEST_F(ChannelTest, AutoPidsChannelsAndRefusals) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  {
    Client a(name, VORN_PID_AUTO), b(name, VORN_PID_AUTO);
    ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
    ASSERT_EQ(b.err, VORN_ERROR_SUCCESS);
    EXPECT_EQ(a.pid, 0x81);
    EXPECT_EQ(b.pid, 0x82);

    Client same(name, 0x81);
    EXPECT_EQ(same.c, nullptr);
    EXPECT_EQ(same.err, VORN_ERROR_CONNECTION_REFUSED);

    std::vector<Client> more;
    for (int id = 1; id <= 8; ++id) more.emplace_back(name, id);
    for (auto& m : more) EXPECT_EQ(m.err, VORN_ERROR_SUCCESS);
    Client eleventh(name, 42);
    EXPECT_EQ(eleventh.err, VORN_ERROR_CONNECTION_REFUSED);

    std::uint32_t count = 0;
    EXPECT_EQ(VornGetConnectionCount(a.c, &count), VORN_ERROR_SUCCESS);
    EXPECT_EQ(count, 10u);
    VornVersionInfoType v{};
    EXPECT_EQ(VornGetServerVersion(a.c, &v), VORN_ERROR_SUCCESS);
    EXPECT_EQ(v.Build, 3u);
  }
  // Every client disconnected: a program id that comes back gets a channel.
  Client again(name, 5);
  EXPECT_EQ(again.err, VORN_ERROR_SUCCESS);
}

TEST_F(ChannelTest, ServerNamesAndMissingServer) {
  QuietHost host;
  VornServer server(host);
  struct Row {
    std::string name;
    int result;
    const char* why;  // what the start failure says
  } rows[] = {
      {std::string(81, 'x'), VORN_ERROR_NAME_TOO_LONG, "The server name has 81 bytes; at most 80 bytes are allowed"},
      // 41 letters of two bytes each in UTF-8: the limit counts bytes.
      {[] {
         std::string e;
         for (int i = 0; i < 41; ++i) e += "\xC3\xA9";
         return e;
       }(),
       VORN_ERROR_NAME_TOO_LONG, "The server name has 82 bytes (41 characters); at most 80 bytes are allowed"},
      {"", VORN_ERROR_RESOURCE_CONFLICT, "The server name is empty"},
      {"a/b", VORN_ERROR_RESOURCE_CONFLICT, "may not hold a slash"},
      {"a\\b", VORN_ERROR_RESOURCE_CONFLICT, "may not hold a slash, a backslash"},
      {"bad\nname", VORN_ERROR_RESOURCE_CONFLICT, "or a control character"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(server.Start(row.name), row.result) << row.name;
    EXPECT_NE(server.StartFailure().find(row.why), std::string::npos) << server.StartFailure();
    EXPECT_TRUE(ns.empty()) << "nothing is created for a refused name";
  }
  // A namespace directory others can reach is refused, and says so.
  ASSERT_EQ(chmod(ns.path().c_str(), 0755), 0);
  EXPECT_EQ(server.Start(name), VORN_ERROR_RESOURCE_CONFLICT);
  EXPECT_NE(server.StartFailure().find(ns.path() + ", cannot be used: others have access to it"), std::string::npos)
      << server.StartFailure();
  ASSERT_EQ(chmod(ns.path().c_str(), 0700), 0);
  Client none(name, 1);
  EXPECT_EQ(none.err, VORN_ERROR_SERVER_NOT_FOUND);

  ASSERT_EQ(server.Start(std::string(80, 'y')), 0);
  VornServer second(host);
  EXPECT_EQ(second.Start(std::string(80, 'y')), VORN_ERROR_RESOURCE_CONFLICT);
  Client ok(std::string(80, 'y'), 1);
  EXPECT_EQ(ok.err, VORN_ERROR_SUCCESS) << "the first server keeps serving";
  EXPECT_EQ(second.StartFailure(), "") << "existing objects: the caller's usual guesses apply";
}

// Every name of up to 80 bytes that the server accepts names all of its
// objects, also when each byte needs escaping in a file name.
TEST_F(ChannelTest, EveryNameUpTo80BytesServes) {
  std::string utf8;
  while (utf8.size() < 80) utf8 += "\xC3\xA9";
  const std::string rows[] = {std::string(80, ' '), std::string(80, '.'), std::string(80, '\xFF'),
                              std::string(78, '%') + "ab", utf8};
  for (const std::string& server : rows) {
    SCOPED_TRACE(server);
    ChannelHost host;
    ASSERT_EQ(host.Start(server), 0) << host.Server().StartFailure();
    Client a(server, VORN_PID_AUTO);
    ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
    VornLumoMessageType out = message(a.pid, 1, 8), in{};
    ASSERT_EQ(VornSendPacketToServer(a.c, &out, 8), VORN_ERROR_SUCCESS);
    std::uint32_t got = 0;
    ASSERT_TRUE(qhtest::receivePacket(a.c, in, got));
    EXPECT_EQ(got, 8u);
  }
}

TEST_F(ChannelTest, VersionConflictSendsNoRequest) {
  plat::SharedMemory fake;
  ASSERT_EQ(plat::SharedMemory::create(name, VORN_SHM_SIZE, fake), plat::Err::Ok);
  auto* h = static_cast<VornShmHeaderType*>(fake.data());
  h->Version = 11;
  Client c(name, 1);
  EXPECT_EQ(c.err, VORN_ERROR_VERSION_CONFLICT);
  EXPECT_EQ(h->RequestCounter, 0u);
}

TEST_F(ChannelTest, LoopbackBothWaysAndBroadcast) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 0x10), b(name, 0x20);
  ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
  ASSERT_EQ(b.err, VORN_ERROR_SUCCESS);

  for (std::uint32_t size : {4u, 5u, 1000u, 65536u}) {
    SCOPED_TRACE(size);
    VornLumoMessageType out = message(0x20, 1, size), in{};
    ASSERT_EQ(VornSendPacketToServer(a.c, &out, size), VORN_ERROR_SUCCESS);
    std::uint32_t got = 0;
    ASSERT_TRUE(qhtest::receivePacket(b.c, in, got));
    ASSERT_EQ(got, size);
    EXPECT_EQ(std::memcmp(&in, &out, size), 0);

    out = message(0x10, 2, size);
    ASSERT_EQ(VornSendPacketToServer(b.c, &out, size), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(qhtest::receivePacket(a.c, in, got));
    EXPECT_EQ(got, size);
    EXPECT_EQ(std::memcmp(&in, &out, size), 0);
  }
  VornLumoMessageType all = message(VORN_PID_BROADCAST, 3, 8), in{};
  ASSERT_EQ(VornSendPacketToServer(a.c, &all, 8), VORN_ERROR_SUCCESS);
  std::uint32_t got = 0;
  EXPECT_TRUE(qhtest::receivePacket(a.c, in, got));
  EXPECT_TRUE(qhtest::receivePacket(b.c, in, got));
}

// The two events of a handle through the exported wait and reset: a waiter
// without end wakes when a packet comes, an event stays set until reset, a
// wait that runs out says no data, and only the handle's own two events
// are taken.
TEST_F(ChannelTest, ExportedWaitAndResetOfTheHandlesTwoEvents) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 0x10), b(name, 0x20);
  ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
  ASSERT_EQ(b.err, VORN_ERROR_SUCCESS);
  void* const bIn = b.c->UlDataInEvent;
  ASSERT_EQ(VornResetEvent(b.c, bIn), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornWaitForEvent(b.c, bIn, 50), VORN_ERROR_NO_DATA) << "nothing came";

  auto waiter = std::async(std::launch::async, [&] { return VornWaitForEvent(b.c, bIn, VORN_WAIT_INFINITE); });
  VornLumoMessageType out = message(0x20, 1, 16), in{};
  ASSERT_EQ(VornResetEvent(a.c, a.c->DlFreeSpaceEvent), VORN_ERROR_SUCCESS);
  ASSERT_EQ(VornSendPacketToServer(a.c, &out, 16), VORN_ERROR_SUCCESS);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the waiter was not woken by the packet";
  EXPECT_EQ(waiter.get(), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornWaitForEvent(a.c, a.c->DlFreeSpaceEvent, 30000), VORN_ERROR_SUCCESS)
      << "the server took the sender's buffer";
  EXPECT_EQ(VornWaitForEvent(b.c, bIn, 0), VORN_ERROR_SUCCESS) << "set until reset";
  std::uint32_t got = 0;
  ASSERT_EQ(VornGetPacketFromServer(b.c, &in, &got), VORN_ERROR_SUCCESS);
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(VornResetEvent(b.c, bIn), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornWaitForEvent(b.c, bIn, 50), VORN_ERROR_NO_DATA);

  plat::Event own = plat::Event::createUnnamed(true, true);
  struct Row {
    const char* legend;
    VornClientType* client;
    void* event;
  } rows[] = {
      {"no handle", nullptr, bIn},
      {"no event", b.c, nullptr},
      {"another handle's event", b.c, a.c->UlDataInEvent},
      {"an event of the caller's own", b.c, &own},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VornWaitForEvent(row.client, row.event, 0), VORN_ERROR_UNSPECIFIED) << row.legend;
    EXPECT_EQ(VornResetEvent(row.client, row.event), VORN_ERROR_UNSPECIFIED) << row.legend;
  }
  EXPECT_TRUE(own.isSet()) << "a foreign event is left alone";
}

TEST_F(ChannelTest, StampFillsProgramIdOnlyWhereAsked) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 0x33);
  struct Row {
    const char* legend;
    std::vector<std::uint8_t> bytes;
    std::uint8_t byte4;
  } rows[] = {
      {"stamped primitive, byte 4 zero", {0, 0, 0x31, 0xF0, 0, 9}, 0x33},
      {"stamped primitive, byte 4 set", {0, 0, 0x31, 0xF0, 7, 9}, 7},
      {"other primitive", {0, 0, 0x32, 0xF0, 0, 9}, 0},
  };
  std::vector<std::uint8_t> buf(65536);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    VornLumoMessageType m{};
    std::memcpy(&m, row.bytes.data(), row.bytes.size());
    ASSERT_EQ(VornSendPacketToServer(a.c, &m, row.bytes.size()), VORN_ERROR_SUCCESS);
    std::uint32_t len = 0;
    VornProgramIdType from = 0;
    ASSERT_EQ(server.GetPacket(buf.data(), &len, &from), 0);
    EXPECT_EQ(from, 0x33);
    EXPECT_EQ(buf[4], row.byte4);
    EXPECT_EQ(m.Message.Data[2], row.bytes[4]) << "the caller's message is never changed";
  }
  // A 4-byte message of a stamped primitive goes unchanged.
  VornLumoMessageType m{};
  m.Message.Message = 0xF031;
  ASSERT_EQ(VornSendPacketToServer(a.c, &m, 4), VORN_ERROR_SUCCESS);
  std::uint32_t len = 0;
  VornProgramIdType from = 0;
  ASSERT_EQ(server.GetPacket(buf.data(), &len, &from), 0);
  EXPECT_EQ(len, 4u);
}

TEST_F(ChannelTest, RoundRobinAlternatesBusyChannels) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 1), b(name, 2);
  for (int i = 0; i < 4; ++i) {
    VornLumoMessageType m = message(0, static_cast<std::uint8_t>(i), 8);
    ASSERT_EQ(VornSendPacketToServer(a.c, &m, 8), VORN_ERROR_SUCCESS);
    ASSERT_EQ(VornSendPacketToServer(b.c, &m, 8), VORN_ERROR_SUCCESS);
  }
  // Records kept back in the clients' buffers are handed over too.
  VornSendPendingPacketsToServer(a.c);
  VornSendPendingPacketsToServer(b.c);
  std::vector<std::uint8_t> buf(65536);
  std::vector<int> order;
  std::uint32_t len;
  VornProgramIdType from;
  while (order.size() < 8) {
    if (server.GetPacket(buf.data(), &len, &from) != 0) {
      VornSendPendingPacketsToServer(a.c);
      VornSendPendingPacketsToServer(b.c);
      if (server.GetPacket(buf.data(), &len, &from) != 0) break;
    }
    order.push_back(from);
  }
  ASSERT_EQ(order.size(), 8u);
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << "at " << i;
}

// A packet read where it lies stays the channel's next until taken, and a
// take moves on only the connection it was read in: a client that went and
// came back under the same id, writing to the same place, keeps its packet.
TEST_F(ChannelTest, APeekedPacketIsTakenOnlyFromTheConnectionItWasReadIn) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  const auto tagOf = [](const VornPeekedPacket& p) { return p.Length > 1 ? p.Packet[1] : -1; };
  VornPeekedPacket gone, again, back;
  {
    Client a(name, 5);
    VornLumoMessageType m = message(0, 1, 8);
    ASSERT_EQ(VornSendPacketToServer(a.c, &m, 8), VORN_ERROR_SUCCESS);
    ASSERT_EQ(server.PeekPacket(&gone), 0);
    EXPECT_EQ(gone.ProgramId, 5);
    EXPECT_EQ(gone.Length, 8u);
    EXPECT_EQ(tagOf(gone), 1);
    ASSERT_EQ(server.PeekPacketOf(5, &again), 0);
    EXPECT_EQ(again.Packet, gone.Packet) << "a peek takes nothing";
  }
  Client b(name, 5);
  ASSERT_EQ(b.err, VORN_ERROR_SUCCESS);
  VornLumoMessageType m = message(0, 2, 8);
  ASSERT_EQ(VornSendPacketToServer(b.c, &m, 8), VORN_ERROR_SUCCESS);
  ASSERT_EQ(server.PeekPacketOf(5, &back), 0);
  ASSERT_EQ(tagOf(back), 2);
  ASSERT_EQ(back.Packet, gone.Packet) << "the new connection wrote where the old one's packet lay";
  server.TakePacket(gone);
  ASSERT_EQ(server.PeekPacket(&again), 0);
  EXPECT_EQ(tagOf(again), 2) << "the new connection's packet stays";
  server.TakePacket(back);
  EXPECT_NE(server.PeekPacket(&again), 0) << "taken";
  EXPECT_NE(server.PeekPacketOf(6, &again), 0) << "no such program";
}

// A routing pass hands a sleeping client its packets once the pass has
// ended, however long the pass was, and in order, whether the server may
// keep processors busy or not.
TEST_F(ChannelTest, ARoutingPassDeliversToASleepingClientAtItsEnd) {
  class Hook : public VornRouteHook {
   public:
    explicit Hook(VornServer& s) : server_(s) {}
    std::atomic<int> send{0};
    void Route() override {
      // Empty looks count as a long pass too.
      std::vector<std::uint8_t> buf(VORN_MAX_DOWNLINK_PACKET);
      std::uint32_t len;
      VornProgramIdType from;
      for (int i = 0; i < 300; ++i) server_.GetPacket(buf.data(), &len, &from);
      for (int n = send.exchange(0), i = 0; i < n; ++i) {
        for (std::uint8_t to : {0x20, 0x21}) {
          VornLumoMessageType m = message(to, static_cast<std::uint8_t>(i), 8);
          server_.PutPacket(reinterpret_cast<const std::uint8_t*>(&m), 8, to, 1);
        }
      }
    }
    std::uint32_t RetryDelayMs() override { return plat::kInfinite; }

   private:
    VornServer& server_;
  };
  // Where processors are to spare the server watches awake after traffic
  // and a waker thread sets the events; elsewhere it does neither.
  class Server : public VornServer {
   public:
    Server(VornServerHost& host, bool spare) : VornServer(host), spare_(spare) {}
    bool ProcessorsToSpare() const override { return spare_; }

   private:
    bool spare_;
  };
  for (bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "processors to spare" : "no processors to spare");
    QuietHost host;
    Server server(host, spare);
    ASSERT_EQ(server.Start(name), 0);
    Hook hook(server);
    server.SetRouteHook(&hook);
    // Two sleeping clients: a pass that ends with several to wake hands
    // them to the waker where there is one.
    Client clients[] = {Client(name, 0x20), Client(name, 0x21)};
    std::vector<plat::Event*> dataIns;
    std::vector<plat::Event> freeSpaces(2);
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(clients[k].err, VORN_ERROR_SUCCESS);
      dataIns.push_back(&qhtest::dataInEvent(clients[k].c));
      // Their up-links' free space, cleared below: the hand-over must not
      // wait for a release of the client's.
      ASSERT_EQ(plat::Event::open(VornChannelEventName(name, "UL_FSE", k), freeSpaces[k]), plat::Err::Ok);
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::atomic<int> woken{0};
      std::vector<std::thread> sleepers;
      for (int k = 0; k < 2; ++k) {
        dataIns[k]->reset();
        freeSpaces[k].reset();
        sleepers.emplace_back([&, k] { woken += dataIns[k]->wait(20000) == plat::WaitResult::Signalled; });
      }
      ASSERT_TRUE(qhtest::waitUntil([&] { return dataIns[0]->hasSleepers() && dataIns[1]->hasSleepers(); }));
      hook.send = 1 + round * 5;
      server.KickRoute();
      for (std::thread& t : sleepers) t.join();
      ASSERT_EQ(woken, 2) << "the pass's packets were never handed over";
      for (Client& cl : clients) {
        VornLumoMessageType in{};
        std::uint32_t got = 0;
        for (int i = 0; i < 1 + round * 5; ++i) {
          ASSERT_EQ(VornGetPacketFromServer(cl.c, &in, &got), VORN_ERROR_SUCCESS) << i;
          EXPECT_EQ(in.TaskId, i);
        }
        EXPECT_EQ(VornGetPacketFromServer(cl.c, &in, &got), VORN_ERROR_NO_DATA);
      }
    }
    server.SetRouteHook(nullptr);
  }
}

TEST_F(ChannelTest, FullDownLinkRefusesAndLosesNothing) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 1);
  VornLumoMessageType big = message(0, 0, 40000);
  int sent = 0;
  // The server reads nothing: the client fills both buffers, then has no room.
  VornErrorType r;
  while ((r = VornSendPacketToServer(a.c, &big, 40000)) == VORN_ERROR_SUCCESS) ++sent;
  EXPECT_EQ(r, VORN_ERROR_NO_DATA);
  EXPECT_GE(sent, 2);
  VornLumoMessageType huge = message(0, 0, 65537);
  EXPECT_EQ(VornSendPacketToServer(a.c, &huge, 65537), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornSendPacketToServer(a.c, nullptr, 4), VORN_ERROR_UNSPECIFIED);

  std::vector<std::uint8_t> buf(65536);
  std::uint32_t len;
  VornProgramIdType from;
  int got = 0;
  for (int spins = 0; spins < 100 && got < sent; ++spins) {
    while (server.GetPacket(buf.data(), &len, &from) == 0) {
      EXPECT_EQ(len, 40000u);
      ++got;
    }
    VornSendPendingPacketsToServer(a.c);
  }
  EXPECT_EQ(got, sent);
}

TEST_F(ChannelTest, UpLinkFullDropsAfterRetries) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 1);
  std::vector<std::uint8_t> pkt(40000, 1);
  pkt[0] = 1;
  int placed = 0;
  while (server.PutPacket(pkt.data(), 40000, 1) == 0) ++placed;
  EXPECT_GE(placed, 2);
  EXPECT_EQ(server.PutPacket(pkt.data(), 10, 77), 1) << "no such program";
  std::vector<std::uint8_t> big(65538, 1);
  EXPECT_EQ(server.PutPacket(big.data(), 65538, 1), 1) << "a client could never take it";
  VornLumoMessageType m{};
  std::uint32_t size = 0;
  int got = 0;
  while (VornGetPacketFromServer(a.c, &m, &size) == VORN_ERROR_SUCCESS) ++got;
  EXPECT_EQ(got, placed) << "every packet placed arrives; the refused one was dropped";
  EXPECT_EQ(server.PutPacket(pkt.data(), 40000, 1), 0) << "a drained up-link takes packets again";
}

// Paced puts hand a busy reader a buffer it gets through in time: 16
// packets while its pace is unknown, whole buffers once it read fast, as
// many as a quarter second of its pace once it read slowly. Unpaced puts
// (a transport that drops what finds no room) fill whole buffers still.
// The reader's first packet always goes at once, in a buffer of its own.
TEST_F(ChannelTest, PacedPutsHandABusyReaderBuffersAtItsPace) {
  std::atomic<std::int64_t> ns{0};
  const auto t0 = UpLinkPace::Clock::now();
  QuietHost host;
  VornServer server(host);
  server.SetClock([&] { return t0 + std::chrono::nanoseconds(ns.load()); });
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 1);
  ASSERT_NE(a.c, nullptr);
  std::vector<std::uint8_t> pkt(1000, 1);
  constexpr std::uint32_t kWhole = 70000 / 1004;  // records of 1,000 bytes in one buffer
  // Puts until the up-link refuses; how many it took.
  const auto fill = [&](bool paced) {
    std::uint32_t placed = 0;
    bool noRoom = false;
    while (server.PutPacket(pkt.data(), 1000, 1, 1, &noRoom, paced) == 0) ++placed;
    EXPECT_TRUE(noRoom);
    return placed;
  };
  // Reads all, the clock passing `each` after every packet but the last.
  const auto readAll = [&](std::uint32_t count, std::chrono::milliseconds each) {
    VornLumoMessageType m{};
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t size = 0;
      ASSERT_EQ(VornGetPacketFromServer(a.c, &m, &size), VORN_ERROR_SUCCESS) << i << " of " << count;
      if (i + 1 < count) ns += std::chrono::nanoseconds(each).count();
    }
    std::uint32_t size = 0;
    EXPECT_EQ(VornGetPacketFromServer(a.c, &m, &size), VORN_ERROR_NO_DATA);
  };
  struct Step {
    const char* legend;
    bool paced;
    std::uint32_t placed;             // 1 at once, the rest in the buffer the reader gets next
    std::chrono::milliseconds each;  // the reader's pace on these
  } steps[] = {
      {"pace unknown", true, 1 + UpLinkPace::kUnknownPace, 0ms},
      {"after 16 read at once", true, 1 + kWhole, 20ms},
      {"after 69 read at 20 ms each: 250 ms of 1,380 for 68", true, 1 + 12, 20ms},
      {"unpaced, the reader as slow", false, 1 + kWhole, 0ms},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.legend);
    EXPECT_EQ(fill(s.paced), s.placed);
    readAll(s.placed, s.each);
  }
}

TEST_F(ChannelTest, GarbageFromOneClientCostsOnlyItsChannel) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client bad(name, 1), good(name, 2);
  plat::SharedMemory view;
  ASSERT_EQ(plat::SharedMemory::open(name, view), plat::Err::Ok);
  auto* ch0 = reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(view.data()) + VORN_SHM_HEADER_SIZE);
  // The bad client commits a buffer whose record claims more than it holds.
  std::uint32_t len = 60000;
  std::memcpy(ch0->DownLink.Buffer1.Data, &len, 4);
  BpCommitWriteBuffer(&ch0->DownLink, 8);
  VornLumoMessageType m = message(0, 9, 16);
  ASSERT_EQ(VornSendPacketToServer(good.c, &m, 16), VORN_ERROR_SUCCESS);

  std::vector<std::uint8_t> buf(65536);
  VornProgramIdType from = 0;
  std::uint32_t got = 0;
  ASSERT_EQ(server.GetPacket(buf.data(), &got, &from), 0);
  EXPECT_EQ(from, 2);
  EXPECT_EQ(VornSendPacketToServer(bad.c, &m, 16), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_EQ(VornSendPacketToServer(good.c, &m, 16), VORN_ERROR_SUCCESS);

  // Garbage in the header: an unknown request is answered pending, no crash.
  auto* h = static_cast<VornShmHeaderType*>(view.data());
  h->ProgramId = 0xFFFFFFFF;
  std::uint32_t count = 0;
  EXPECT_EQ(VornGetConnectionCount(good.c, &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);

  // While the dropped client lives, its channel and its id stay out of use:
  // nobody else's packets go through a channel it still writes, and its own
  // never flow again.
  auto active = [&](int i) {
    return reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(view.data()) + VORN_SHM_HEADER_SIZE +
                                              i * VORN_CHANNEL_SIZE)
        ->Active;
  };
  Client sameId(name, 1);
  EXPECT_EQ(sameId.err, VORN_ERROR_CONNECTION_REFUSED);
  Client other(name, 3);
  ASSERT_EQ(other.err, VORN_ERROR_SUCCESS);
  EXPECT_EQ(active(0), 0u) << "the newcomer got another channel";
  EXPECT_EQ(VornSendPacketToServer(bad.c, &m, 16), VORN_ERROR_BROKEN_CONNECTION);
  std::uint32_t size = 0;
  EXPECT_EQ(VornGetPacketFromServer(bad.c, &m, &size), VORN_ERROR_BROKEN_CONNECTION);
  // Once it is gone, the channel serves again.
  VornDisconnect(bad.c);
  bad.c = nullptr;
  Client heir(name, 1);
  ASSERT_EQ(heir.err, VORN_ERROR_SUCCESS);
  EXPECT_EQ(active(0), 1u);
  ASSERT_EQ(VornSendPacketToServer(heir.c, &m, 16), VORN_ERROR_SUCCESS);
  ASSERT_EQ(server.GetPacket(buf.data(), &got, &from), 0);
  EXPECT_EQ(from, 1);
}

// A value in an event word that no one of ours writes (here 7 in a down-link
// data-in event) is taken as a signal and reset, not spun on.
TEST_F(ChannelTest, ForeignEventValueNeverSpinsTheServer) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  // The server waits on the down-links of connected channels: 0 and 1.
  Client first(name, 1), second(name, 2);
  ASSERT_EQ(first.err, VORN_ERROR_SUCCESS);
  ASSERT_EQ(second.err, VORN_ERROR_SUCCESS);
  const std::string path = ns.path() + "/" + plat::encodeName(VornChannelEventName(name, "DL_DIE", 0));
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto word = [fd] {
    std::uint32_t w = 0;
    return pread(fd, &w, sizeof w, 12) == ssize_t(sizeof w) ? w : 0xDEADu;
  };
  const std::uint32_t seven = 7;
  ASSERT_EQ(pwrite(fd, &seven, sizeof seven, 12), ssize_t(sizeof seven));
  // A plain write wakes no sleeper; a proper set of another event it waits
  // on does, and the thread looks at every word again.
  plat::Event other;
  ASSERT_EQ(plat::Event::open(VornChannelEventName(name, "DL_DIE", 1), other), plat::Err::Ok);
  ASSERT_TRUE(other.set());
  EXPECT_TRUE(qhtest::waitUntil([&] { return word() == 0; })) << "the server thread never reset it";
  EXPECT_TRUE(qhtest::waitUntil([&] { return !other.isSet(); })) << "nor went on to the next event";
  close(fd);
  Client a(name, 3);
  EXPECT_EQ(a.err, VORN_ERROR_SUCCESS) << "and it still answers";
}

// A client can damage, remove or replace its channel's event files. The
// next connect to that channel makes them afresh instead of failing there
// for the rest of the server's life.
TEST_F(ChannelTest, DamagedChannelEventsAreMadeAfreshOnConnect) {
  struct Row {
    const char* legend;
    const char* kind;
    std::function<void(const std::string& path, const std::string& objectName)> damage;
  } rows[] = {
      {"header overwritten", "DL_DIE",
       [](const std::string& path, const std::string&) {
         const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const std::uint32_t junk[8] = {0xBAD, 0xBAD, 0xBAD, 0xBAD, 0xBAD, 0xBAD, 0xBAD, 0xBAD};
         ASSERT_EQ(pwrite(fd, junk, sizeof junk, 0), ssize_t(sizeof junk));
         close(fd);
       }},
      {"reset mode flipped", "UL_DIE",
       [](const std::string& path, const std::string&) {
         const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const std::uint32_t autoReset = 0;
         ASSERT_EQ(pwrite(fd, &autoReset, sizeof autoReset, 8), ssize_t(sizeof autoReset));
         close(fd);
       }},
      {"file removed", "UL_FSE", [](const std::string& path, const std::string&) { unlink(path.c_str()); }},
      {"FIFO in its place", "DL_FSE",
       [](const std::string& path, const std::string&) {
         unlink(path.c_str());
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string server = name + "_" + std::to_string(++n);
    ChannelHost host;
    ASSERT_EQ(host.Start(server), 0);
    const std::string object = VornChannelEventName(server, row.kind, 0);
    row.damage(ns.path() + "/" + plat::encodeName(object), object);
    Client a(server, 1);  // channel 0
    ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
    VornLumoMessageType out = message(1, 2, 8), in{};
    ASSERT_EQ(qhtest::sendPacket(a.c, out, 8, qhtest::after(qhtest::kWaitLimit)), VORN_ERROR_SUCCESS);
    std::uint32_t got = 0;
    ASSERT_TRUE(qhtest::receivePacket(a.c, in, got)) << "the channel's events meet the server's";
  }
  // Someone else's live event under the name: replaced too, and it loses it.
  ChannelHost host;
  const std::string server = name + "_taken";
  ASSERT_EQ(host.Start(server), 0);
  const std::string object = VornChannelEventName(server, "UL_DIE", 0);
  unlink((ns.path() + "/" + plat::encodeName(object)).c_str());
  plat::Event squatter;
  ASSERT_EQ(plat::Event::create(object, true, false, squatter), plat::Err::Ok);
  Client a(server, 1);
  ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
  VornLumoMessageType out = message(1, 2, 8), in{};
  ASSERT_EQ(VornSendPacketToServer(a.c, &out, 8), VORN_ERROR_SUCCESS);
  std::uint32_t got = 0;
  ASSERT_TRUE(qhtest::receivePacket(a.c, in, got));
  EXPECT_FALSE(squatter.isSet()) << "the squatter's file is cut off from the name";
}

// A server thread the system will not give undoes the start: nothing stays
// in the namespace (the client mutex, held until the thread runs, is gone
// too), and a later start succeeds.
TEST_F(ChannelTest, ThreadFailureUndoesTheStart) {
  class NoThreadServer : public VornServer {
   public:
    using VornServer::VornServer;

   protected:
    std::thread StartThread(std::function<void()>) override {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  };
  QuietHost host;
  {
    NoThreadServer broken(host);
    EXPECT_EQ(broken.Start(name), VORN_ERROR_RESOURCE_CONFLICT);
    EXPECT_FALSE(broken.Running());
    EXPECT_NE(broken.StartFailure().find("thread"), std::string::npos) << broken.StartFailure();
    EXPECT_TRUE(ns.empty());
  }
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  Client a(name, 1);
  EXPECT_EQ(a.err, VORN_ERROR_SUCCESS);
}

// A message of no bytes travels as a record of its length word alone, and
// the router delivers it: back to its sender (no byte 0 names a
// destination), or to the simulating client from any other.
TEST_F(ChannelTest, ZeroLengthPacketsTravel) {
  {
    QuietHost quiet;
    VornServer server(quiet);
    ASSERT_EQ(server.Start(name), 0);
    Client a(name, 1);
    plat::SharedMemory view;
    ASSERT_EQ(plat::SharedMemory::open(name, view), plat::Err::Ok);
    const auto* ch0 = reinterpret_cast<const VornChannelType*>(static_cast<std::uint8_t*>(view.data()) +
                                                               VORN_SHM_HEADER_SIZE);
    VornLumoMessageType m{};
    ASSERT_EQ(VornSendPacketToServer(a.c, &m, 0), VORN_ERROR_SUCCESS);
    EXPECT_EQ(ch0->DownLink.Buffer1.ContentSize, 4u) << "one 4-byte record, handed over at once";
    std::vector<std::uint8_t> buf(65536);
    std::uint32_t len = 99;
    VornProgramIdType from = 0;
    ASSERT_EQ(server.GetPacket(buf.data(), &len, &from), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(from, 1);
  }
  // Each row first sends a packet whose byte 0 leads elsewhere than the
  // empty one must go, so a byte left over from it cannot pass for right.
  struct Row {
    const char* legend;
    VornTlIdType tl;
    int from, firstTo, firstAt, emptyAt;
  } rows[] = {
      {"loopback: back to the sender", VORN_TL_LOOPBACK, 0x10, 0x20, 0x20, 0x10},
      {"PC simulation: to the simulating client", VORN_TL_PC_SIMULATION, 0x10, 0x10, 0x20, 0x20},
      {"PC simulation: the simulating client's own", VORN_TL_PC_SIMULATION, 0x20, 0x10, 0x10, 0x20},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const std::string server = name + "_" + std::to_string(++n);
    ChannelHost host(row.tl, 0x20);
    ASSERT_EQ(host.Start(server), 0);
    Client a(server, 0x10), b(server, 0x20);
    auto client = [&](int id) { return id == 0x10 ? a.c : b.c; };
    VornLumoMessageType m = message(static_cast<std::uint8_t>(row.firstTo), 1, 4), in{};
    std::uint32_t got = 99;
    ASSERT_EQ(VornSendPacketToServer(client(row.from), &m, 4), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(qhtest::receivePacket(client(row.firstAt), in, got));
    EXPECT_EQ(got, 4u);
    ASSERT_EQ(VornSendPacketToServer(client(row.from), &m, 0), VORN_ERROR_SUCCESS);
    VornSendPendingPacketsToServer(client(row.from));
    ASSERT_TRUE(qhtest::receivePacket(client(row.emptyAt), in, got));
    EXPECT_EQ(got, 0u);
  }
}

// A host whose transport-layer answers are held back: the client gives up
// after 2 s while the server thread still waits, and the held answer is
// released only once the next request stands in the header, so the late
// answer lands while that request waits.
class LateAnswer {
 public:
  LateAnswer(ChannelHost& host, const std::string& name) : host_(host) {
    if (plat::SharedMemory::open(name, view_) == plat::Err::Ok)
      header_ = static_cast<volatile VornShmHeaderType*>(view_.data());
    host_.HoldTransportLayerAnswers(true);
  }
  ~LateAnswer() {
    if (!released_) host_.HoldTransportLayerAnswers(false);
    Join();
  }
  bool ok() const { return header_ != nullptr; }

  // Call between the request that gives up and the next one.
  void ReleaseOnNextRequest() {
    if (releaser_.joinable() || released_) return;
    released_ = true;
    const std::uint32_t before = header_->RequestCounter;
    releaser_ = std::thread([this, before] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (header_->RequestCounter == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      host_.HoldTransportLayerAnswers(false);
    });
  }
  void Join() {
    if (releaser_.joinable()) releaser_.join();
  }

 private:
  ChannelHost& host_;
  plat::SharedMemory view_;
  volatile VornShmHeaderType* header_ = nullptr;
  std::thread releaser_;
  bool released_ = false;
};

TEST_F(ChannelTest, LateTransportLayerAnswerNeverAnswersTheNextRequest) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 1);
  LateAnswer late(host, name);
  ASSERT_TRUE(late.ok());
  VornTlParametersType p{};
  p.ClientPid = 0x42;
  EXPECT_EQ(VornSetTransportLayer(a.c, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_FAILED_TO_SET_TL);
  late.ReleaseOnNextRequest();
  std::uint32_t count = 0;
  EXPECT_EQ(VornGetConnectionCount(a.c, &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u) << "the answer is this request's own";
  late.Join();
  EXPECT_EQ(VornSetTransportLayer(a.c, 99, nullptr), VORN_ERROR_FAILED_TO_SET_TL);
  VornTlIdType id = 0;
  EXPECT_EQ(VornGetTransportLayer(a.c, &id, &p), VORN_ERROR_SUCCESS);
}

TEST_F(ChannelTest, LateGetAnswerNeverOverwritesTheNextRequest) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 1);
  LateAnswer late(host, name);
  ASSERT_TRUE(late.ok());
  VornTlIdType id = 0;
  VornTlParametersType p{};
  EXPECT_EQ(VornGetTransportLayer(a.c, &id, &p), VORN_ERROR_FAILED_TO_GET_TL);
  // The get's late answer must not write its layer over the set's inputs.
  late.ReleaseOnNextRequest();
  p = {};
  p.ClientPid = 0x42;
  EXPECT_EQ(VornSetTransportLayer(a.c, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_SUCCESS);
  late.Join();
  EXPECT_EQ(host.TlId(), static_cast<VornTlIdType>(VORN_TL_PC_SIMULATION)) << "the set took effect";
  EXPECT_EQ(VornGetTransportLayer(a.c, &id, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(p.ClientPid, 0x42u);
}

TEST_F(ChannelTest, StopBreaksEveryConnection) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 1), b(name, 2);
  ASSERT_EQ(VornStopServer(a.c), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(host.WaitUntil([](const ChannelHost::Counters& c) { return c.Quits == 1; }, 5s));
  host.Stop();
  VornLumoMessageType m = message(1, 0, 8);
  std::uint32_t size;
  EXPECT_EQ(VornSendPacketToServer(a.c, &m, 8), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_EQ(VornGetPacketFromServer(b.c, &m, &size), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_EQ(VornSendPendingPacketsToServer(b.c), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_TRUE(static_cast<plat::Event*>(a.c->UlDataInEvent)->isSet()) << "waiting clients are woken";
  // The old views still exist, so a new server of that name is refused.
  EXPECT_EQ(host.Start(name), VORN_ERROR_RESOURCE_CONFLICT);
}

TEST_F(ChannelTest, RestartServesNewClients) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  { Client a(name, 1); }
  host.Stop();
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 1), b(name, VORN_PID_AUTO);
  EXPECT_EQ(a.err, VORN_ERROR_SUCCESS);
  EXPECT_EQ(b.pid, 0x81);
}

TEST_F(ChannelTest, NullHandleGives19Everywhere) {
  VornLumoMessageType m{};
  std::uint32_t n = 0;
  VornTlIdType id;
  VornTlParametersType p;
  VornVersionInfoType v;
  EXPECT_EQ(VornSendPacketToServer(nullptr, &m, 4), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornSendPendingPacketsToServer(nullptr), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornGetPacketFromServer(nullptr, &m, &n), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornStopServer(nullptr), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornSetTransportLayer(nullptr, 1, nullptr), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornGetTransportLayer(nullptr, &id, &p), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornGetServerVersion(nullptr, &v), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornGetConnectionCount(nullptr, &n), VORN_ERROR_UNSPECIFIED);
  VornDisconnect(nullptr);
  VornProgramIdType keep = 0x55;
  VornErrorType e;
  EXPECT_EQ(VornConnectLocalAutoPid(&e, nullptr, &keep), nullptr);
  EXPECT_EQ(keep, 0x55) << "a failed connect leaves the id untouched";
}

}  // namespace

namespace {

TEST_F(ChannelTest, StartServerRefusesRunningNameAndMissingProgram) {
  QuietHost host;
  VornServer server(host);
  ASSERT_EQ(server.Start(name), 0);
  EXPECT_EQ(VornStartServer("/bin/true", name.c_str(), 0), VORN_ERROR_RESOURCE_CONFLICT);
  EXPECT_EQ(VornStartServer("/nonexistent/Quayhold", (name + "x").c_str(), 0), VORN_ERROR_FAILED_TO_START_SERVER);
  EXPECT_EQ(VornStartServer(nullptr, (name + "x").c_str(), 0), VORN_ERROR_FAILED_TO_START_SERVER);
}

}  // namespace

namespace {

TEST_F(ChannelTest, TwoThreadsShareOneConnectionsRequests) {
  ChannelHost host;
  ASSERT_EQ(host.Start(name), 0);
  Client a(name, 1);
  ASSERT_EQ(a.err, VORN_ERROR_SUCCESS);
  std::atomic<int> failures{0};
  auto ask = [&] {
    for (int i = 0; i < 50; ++i) {
      std::uint32_t count = 0;
      if (VornGetConnectionCount(a.c, &count) != VORN_ERROR_SUCCESS || count != 1) ++failures;
    }
  };
  std::thread other(ask);
  ask();
  other.join();
  EXPECT_EQ(failures.load(), 0) << "the second thread waits its turn instead of failing";
}

}  // namespace
