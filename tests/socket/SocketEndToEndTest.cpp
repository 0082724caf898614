// The socket transport end to end: the real Quayhold (offscreen, its own
// process), a client of its channel, and the TCP target as the peer, in
// client mode (the target listens on a port the kernel chose) and in server
// mode (Quayhold listens, the target connects).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "ServerProcess.h"
#include "NamedObjects.h"
#include "ServerReady.h"
#include "TestName.h"
#include "TestNamespace.h"

namespace {

using namespace std::chrono_literals;
using qhtest::ChildProcess;
using qhtest::waitUntil;
using Bytes = std::vector<std::uint8_t>;

constexpr VornProgramIdType kApp = 0x81;

class SocketEndToEnd : public ::testing::Test {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"sock"};
  ScratchDir dir;
  ChildProcess server;
  std::string name = qhtest::UniqueTestName("QhSock");
  VornClientType* client = nullptr;

  ~SocketEndToEnd() override {
    if (client) VornDisconnect(client);
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    ChildProcess::Options o{.cwd = dir.path(), .captureOutput = false, .stopSignal = SIGTERM};
    std::vector<std::string> args = {QUAYHOLD_BIN, "-n" + name, "-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.start(args, o));
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
    VornErrorType err;
    client = VornConnectLocal(&err, name.c_str(), kApp);
    ASSERT_NE(client, nullptr);
  }

  std::string Messages() const { return dir.Read(name + "_msg.txt"); }
  bool WaitMessage(const std::string& text, std::chrono::milliseconds limit = qhtest::kWaitLimit) {
    return waitUntil([&] { return Messages().find(text) != std::string::npos; }, limit);
  }
  std::size_t Count(const std::string& text) const {
    const std::string m = Messages();
    std::size_t n = 0;
    for (std::size_t at = m.find(text); at != std::string::npos; at = m.find(text, at + 1)) ++n;
    return n;
  }
  // Connections Quayhold has made or taken, by their lines. Frames sent
  // before Quayhold has the connection are dropped, so a test that sends
  // waits for its line first: the peer sees the connection sooner.
  std::size_t Links() const { return Count("Socket: connected to ") + Count(" connected\n"); }
  bool WaitLinks(std::size_t n) { return waitUntil([&] { return Links() >= n; }); }

  VornErrorType SelectSocket(bool serverMode, unsigned port, bool mux, bool ignoreCs = false,
                             const char* ip = "127.0.0.1") {
    VornTlParametersType p{};
    std::snprintf(p.SocketCfg.IP, sizeof p.SocketCfg.IP, "%s", ip);
    p.SocketCfg.Port = port;
    p.SocketCfg.Protocol = mux ? 1 : 0;
    p.SocketCfg.Id = 24;
    p.SocketCfg.Options = ignoreCs ? 1 : 0;
    p.SocketCfg.SocketType = serverMode ? 1 : 0;
    return VornSetTransportLayer(client, VORN_TL_SOCKET, &p);
  }

  // Server mode on a port nobody else holds: a port in use is refused with
  // a message, and the next one is tried.
  // A transport opened again may listen on a port it used before: the
  // lines of this open are the ones that come after those already there.
  unsigned ListenSomewhere(bool mux, const char* ip = "127.0.0.1") {
    for (unsigned attempt = 0; attempt < 40; ++attempt) {
      const unsigned port = 20000 + (unsigned(getpid()) * 37 + attempt * 997) % 40000;
      const std::string ok = "Socket: listening on port " + std::to_string(port);
      const std::string busy = "Socket: cannot listen on port " + std::to_string(port);
      const std::size_t oks = Count(ok), busies = Count(busy);
      if (SelectSocket(true, port, mux, false, ip) != VORN_ERROR_SUCCESS) return 0;
      if (!waitUntil([&] { return Count(ok) > oks || Count(busy) > busies; })) return 0;
      if (Count(ok) > oks) return port;
    }
    return 0;
  }

  static void StartPeer(ChildProcess& peer, std::vector<std::string> args) {
    args.insert(args.begin(), TCP_TARGET_BIN);
    ASSERT_TRUE(peer.start(args));
  }
  // Reads the peer's lines until one starts with `prefix`.
  static std::string Expect(ChildProcess& peer, const std::string& prefix,
                            std::chrono::milliseconds limit = qhtest::kWaitLimit) {
    const auto deadline = qhtest::after(limit);
    for (std::string line; !(line = peer.readLine(deadline)).empty();)
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }

  bool Send(std::uint16_t primitive, const Bytes& data = {}) {
    auto m = std::make_unique<VornLumoMessageType>();
    m->ProgramId = kApp;
    m->TaskId = 7;
    m->Message.Message = primitive;
    std::copy(data.begin(), data.end(), m->Message.Data + 2);
    return qhtest::sendPacket(client, *m, std::uint32_t(4 + data.size()), qhtest::after(qhtest::kWaitLimit)) ==
           VORN_ERROR_SUCCESS;
  }
  // The next packet for the client, as bytes: program id, task id,
  // primitive, data. Records sent while the server held the other down-link
  // buffer wait in the partly filled one: they are handed over whenever a
  // buffer comes free meanwhile.
  Bytes Receive(std::chrono::milliseconds limit = qhtest::kWaitLimit) {
    auto m = std::make_unique<VornLumoMessageType>();
    plat::Event* events[] = {&qhtest::dataInEvent(client), &qhtest::freeSpaceEvent(client)};
    const auto deadline = qhtest::after(limit);
    for (;;) {
      for (plat::Event* e : events) e->reset();
      std::uint32_t size = 0;
      if (VornGetPacketFromServer(client, m.get(), &size) == VORN_ERROR_SUCCESS) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(m.get());
        return Bytes(b, b + size);
      }
      VornSendPendingPacketsToServer(client);
      if (qhtest::Clock::now() >= deadline) return {};
      plat::waitAny(events, qhtest::msLeft(deadline));
    }
  }
  static std::uint16_t Primitive(const Bytes& p) { return p.size() >= 4 ? std::uint16_t(p[2] | (p[3] << 8)) : 0; }

  void RoundTrips() {
    const std::size_t sizes[] = {0, 1, 300, 1019};  // the last answer fills a frame of Length 1,024
    std::uint16_t primitive = 0x5000;
    for (std::size_t n : sizes) {
      Bytes data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(i * 7);
      ASSERT_TRUE(Send(primitive, data));
      const Bytes answer = Receive();
      ASSERT_EQ(answer.size(), 4 + n) << "no answer to a packet with " << n << " data bytes";
      EXPECT_EQ(answer[0], kApp);
      EXPECT_EQ(Primitive(answer), primitive + 1);
      EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), data);
      primitive += 2;
    }
  }
};

// The socket on Quayhold's side of a connection to the peer's `port`, as
// the kernel lists it: whether its keep-alive timer runs.
bool KeepAliveTowards(unsigned peerPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer;
    f >> slot >> local >> remote >> state >> queues >> timer;
    const unsigned rport = unsigned(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    if (rport == peerPort && state == "01") return timer.rfind("02:", 0) == 0;
  }
  return false;
}

struct ModeCase {
  const char* legend;
  bool serverMode;
  bool mux;
  unsigned segment;  // the peer writes in pieces of this size (0: whole)
};

class SocketModes : public SocketEndToEnd, public ::testing::WithParamInterface<ModeCase> {};

// A client's packet crosses Quayhold and the socket to the peer, and the
// peer's answer comes back to that client.
TEST_P(SocketModes, ClientReachesThePeer) {
  const ModeCase& mc = GetParam();
  StartServer();
  ChildProcess peer;
  std::vector<std::string> args = {"--print-frames"};
  if (mc.mux) args.insert(args.end(), {"--mux", "24"});
  if (mc.segment) args.insert(args.end(), {"--segment", std::to_string(mc.segment)});
  if (mc.serverMode) {
    const unsigned port = ListenSomewhere(mc.mux);
    ASSERT_NE(port, 0u) << Messages();
    args.insert(args.end(), {"--connect", std::to_string(port)});
    StartPeer(peer, args);
  } else {
    args.push_back("--listen");
    StartPeer(peer, args);
    const std::string ready = Expect(peer, "READY ");
    ASSERT_FALSE(ready.empty());
    ASSERT_EQ(SelectSocket(false, unsigned(std::stoul(ready.substr(6))), mc.mux), VORN_ERROR_SUCCESS);
  }
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  ASSERT_TRUE(WaitLinks(1)) << Messages();
  ASSERT_TRUE(Send(0x4000, {0xAA}));
  EXPECT_EQ(Expect(peer, "FRAME "), "FRAME 10 00 06 10 81 07 00 40 AA 82")
      << "the first frame of the run carries Control 0x10 and its checksum";
  EXPECT_EQ(Primitive(Receive()), 0x4001);
  RoundTrips();
  if (mc.serverMode) {
    EXPECT_TRUE(WaitMessage("Socket: peer 127.0.0.1:")) << "the peer's address is logged";
  }
}

INSTANTIATE_TEST_SUITE_P(Socket, SocketModes,
                         ::testing::Values(ModeCase{"ClientRaw", false, false, 0},
                                           ModeCase{"ClientMultiplexed", false, true, 7},
                                           ModeCase{"ServerRaw", true, false, 5},
                                           ModeCase{"ServerMultiplexed", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.legend); });

// Server mode: packets sent while no peer is there are dropped, each with
// its "TX:" line; a peer that connects later gets none of them. A second
// peer takes over and the first one's connection is closed.
TEST_F(SocketEndToEnd, ServerModeDropsFramesWithoutAPeerAndTheNewestTakesOver) {
  StartServer({"-ldata"});
  const unsigned port = ListenSomewhere(false);
  ASSERT_NE(port, 0u) << Messages();
  for (std::uint16_t p = 0x6000; p < 0x6006; p += 2) ASSERT_TRUE(Send(p));
  const auto txLines = [&] {
    const std::string log = dir.Read(name + "_log.txt");
    std::size_t n = 0;
    for (std::size_t at = log.find(" TX: "); at != std::string::npos; at = log.find(" TX: ", at + 1)) ++n;
    return n;
  };
  // Packets sent while the server held the other buffer wait in the client
  // until it hands them over.
  ASSERT_TRUE(waitUntil([&] {
    VornSendPendingPacketsToServer(client);
    return txLines() == 3;
  })) << "each frame taken without a peer is logged";
  ChildProcess first, second;
  StartPeer(first, {"--connect", std::to_string(port)});
  ASSERT_FALSE(Expect(first, "CONNECTED").empty());
  ASSERT_TRUE(WaitLinks(1)) << Messages();
  ASSERT_TRUE(Send(0x6100));
  EXPECT_EQ(Primitive(Receive()), 0x6101) << "the first answer is to the packet sent with the peer there";
  ASSERT_TRUE(first.writeLine("stats"));
  EXPECT_NE(Expect(first, "STATS").find("packets=1 "), std::string::npos) << "none of the earlier frames came";

  StartPeer(second, {"--connect", std::to_string(port)});
  ASSERT_FALSE(Expect(second, "CONNECTED").empty());
  EXPECT_FALSE(Expect(first, "CLOSED").empty()) << "the replaced peer is closed";
  ASSERT_TRUE(WaitLinks(2)) << Messages();
  RoundTrips();
  EXPECT_EQ(Count(" takes over from peer 127.0.0.1:"), 1u) << "the take-over names both peers: " << Messages();
  ASSERT_TRUE(second.writeLine("stats"));
  EXPECT_NE(Expect(second, "STATS").find("packets=4 "), std::string::npos) << "the new peer carries the traffic";
  EXPECT_EQ(Count("Error on socket interface"), 0u);
}

// Five peers that connect a tenth of a second apart are each named in the
// message log, in the order they came, with the times in order.
TEST_F(SocketEndToEnd, FivePeersInASecondAreEachNamedInTimeOrder) {
  StartServer();
  const unsigned port = ListenSomewhere(false);
  ASSERT_NE(port, 0u) << Messages();
  std::vector<ChildProcess> peers(5);
  for (ChildProcess& peer : peers) {
    StartPeer(peer, {"--connect", std::to_string(port)});
    ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
    std::this_thread::sleep_for(100ms);  // the pace of the peers, not a wait for the server
  }
  ASSERT_TRUE(waitUntil([&] { return Count(" connected\n") == 5; })) << Messages();
  std::istringstream in(Messages());
  std::string last;
  for (std::string line; std::getline(in, line);) {
    const std::string stamp = line.substr(0, 12);
    const bool midnight = last.rfind("23:", 0) == 0 && stamp.rfind("00:", 0) == 0;
    EXPECT_TRUE(stamp >= last || midnight) << "a line stamped before the one above it:\n" << Messages();
    last = stamp;
  }
  EXPECT_EQ(Count("Left out"), 0u) << Messages();
}

// Client mode: after the peer closes, the auto re-connect timer restarts
// the transport and a new connection carries packets again; the connection
// has TCP keep-alive switched on.
TEST_F(SocketEndToEnd, ClientModeReconnectsAfterThePeerCloses) {
  StartServer();
  ChildProcess peer;
  StartPeer(peer, {"--listen"});
  const std::string ready = Expect(peer, "READY ");
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(SelectSocket(false, unsigned(std::stoul(ready.substr(6))), false), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  ASSERT_TRUE(WaitLinks(1)) << Messages();
  ASSERT_TRUE(Send(0x7000));
  EXPECT_EQ(Primitive(Receive()), 0x7001);
  ASSERT_TRUE(peer.writeLine("stats"));
  ASSERT_FALSE(Expect(peer, "STATS").empty());

  // The peer's last frame comes just before its close: it is still read.
  ASSERT_TRUE(peer.writeLine("frame 81 00 77 77"));
  ASSERT_TRUE(peer.writeLine("close"));
  EXPECT_EQ(Primitive(Receive()), 0x7777);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty()) << "no new connection after the peer closed";
  ASSERT_TRUE(WaitLinks(2)) << Messages();
  ASSERT_TRUE(Send(0x7002));
  EXPECT_EQ(Primitive(Receive()), 0x7003);
  ASSERT_TRUE(peer.writeLine("stats"));
  EXPECT_NE(Expect(peer, "STATS").find("connections=2"), std::string::npos);
}

// What the receive side makes of bad input from the peer: each fault is
// logged with its text, and the next good frame still arrives.
TEST_F(SocketEndToEnd, ReceiveFaultsAreLoggedAndTheStreamResynchronises) {
  StartServer();
  ChildProcess peer;
  StartPeer(peer, {"--listen", "--no-answer"});
  const std::string ready = Expect(peer, "READY ");
  ASSERT_FALSE(ready.empty());
  const unsigned port = unsigned(std::stoul(ready.substr(6)));
  ASSERT_EQ(SelectSocket(false, port, false), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  // The keep-alive check needs the connection Quayhold made to the peer.
  EXPECT_TRUE(waitUntil([&] { return KeepAliveTowards(port); })) << "no keep-alive on the connection";

  // A 2-byte packet (Length 3) is refused, and its Control byte 0x10
  // starts no frame; a run of garbage after a frame is one sync error; a
  // bad checksum drops the frame.
  ASSERT_TRUE(peer.writeLine("send 10 00 03 10 81 00 91"));
  ASSERT_TRUE(WaitMessage("427: Socket RX length error: 3"));
  ASSERT_TRUE(peer.writeLine("frame 81 00 21 21"));
  EXPECT_EQ(Primitive(Receive()), 0x2121) << "the frame after the refused one";
  ASSERT_TRUE(peer.writeLine("badframe 81 00 11 11"));
  ASSERT_TRUE(peer.writeLine("frame 81 00 22 22"));
  EXPECT_EQ(Primitive(Receive()), 0x2222) << "the frame after the bad one";
  ASSERT_TRUE(peer.writeLine("send AB"));
  ASSERT_TRUE(peer.writeLine("send CD EF"));
  ASSERT_TRUE(peer.writeLine("frame 81 00 33 33"));
  EXPECT_EQ(Primitive(Receive()), 0x3333);
  ASSERT_TRUE(WaitMessage("390: Socket sync error: AB"));
  ASSERT_TRUE(peer.writeLine("frame 81 00 34 33"));
  EXPECT_EQ(Primitive(Receive()), 0x3334);
  EXPECT_EQ(Count("Socket sync error"), 1u) << "one line for a run of garbage" << Messages();

  // Half a frame and then silence: after 2 s it is abandoned.
  ASSERT_TRUE(peer.writeLine("send 10 00 08 10 81"));
  ASSERT_TRUE(WaitMessage("Socket RX Timeout"));
  ASSERT_TRUE(peer.writeLine("frame 81 00 44 44"));
  EXPECT_EQ(Primitive(Receive()), 0x4444);

  // With the checksum ignored the bad frame is delivered.
  ASSERT_EQ(SelectSocket(false, port, false, true), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  ASSERT_TRUE(peer.writeLine("badframe 81 00 55 55"));
  EXPECT_EQ(Primitive(Receive()), 0x5555);
}

// About ten seconds of random bytes from the peer (until the log has
// collapsed ten seconds of length errors): each kind of fault is written
// in a burst of ten lines a second and the rest counted, so the message log
// stays small while it still accounts for the flood.
TEST_F(SocketEndToEnd, GarbageFromThePeerKeepsTheMessageLogSmall) {
  StartServer();
  ChildProcess peer;
  StartPeer(peer, {"--listen", "--no-answer", "--garbage"});
  const std::string ready = Expect(peer, "READY ");
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(SelectSocket(false, unsigned(std::stoul(ready.substr(6))), false), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  ASSERT_TRUE(waitUntil([&] { return Count("more lines like: 427: Socket RX length error") >= 10; }, 120s))
      << Messages().size() << " bytes of messages";
  peer.stop();
  VornDisconnect(client);
  client = nullptr;
  server.stop();
  const std::string log = Messages();
  std::istringstream in(log);
  std::size_t lines = 0;
  long faults = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    if (l.find(": Socket RX length error") == std::string::npos && l.find(": Socket sync error") == std::string::npos)
      continue;
    const std::size_t at = l.find("Left out ");
    faults += at == std::string::npos ? 1 : std::stol(l.substr(at + 9));
  }
  // Ten seconds of two or three kinds, a burst and a count a second each,
  // are some 300 lines; unchecked, the flood writes tens of thousands a
  // second.
  EXPECT_LT(lines, 800u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), 64u * 1024);
  EXPECT_GT(faults, 1000) << "the peer's garbage did not reach the server";
}

// A peer that does not read: Quayhold holds at most a frame and what the
// socket buffers, the clients' channel fills and their sends wait; once the
// peer reads again every packet arrives, in order.
TEST_F(SocketEndToEnd, ASlowPeerPushesBackAndLosesNothing) {
  StartServer();
  ChildProcess peer;
  StartPeer(peer, {"--listen", "--hold", "--no-answer", "--check-seq", "--rcvbuf", "4096"});
  const std::string ready = Expect(peer, "READY ");
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(SelectSocket(false, unsigned(std::stoul(ready.substr(6))), false), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
  ASSERT_TRUE(WaitLinks(1)) << Messages();

  auto m = std::make_unique<VornLumoMessageType>();
  m->ProgramId = kApp;
  m->Message.Message = 0x5000;
  constexpr std::uint32_t kSize = 4000;
  constexpr std::uint32_t kCap = 64 * 1024 * 1024 / kSize;  // far beyond every buffer on the way
  std::uint32_t sent = 0;
  bool pushedBack = false;
  while (sent < kCap) {
    std::memcpy(m->Message.Data + 2, &sent, 4);
    const VornErrorType e = qhtest::sendPacket(client, *m, kSize, qhtest::after(2s));
    if (e == VORN_ERROR_NO_DATA) {
      pushedBack = true;
      break;
    }
    ASSERT_EQ(e, VORN_ERROR_SUCCESS);
    ++sent;
  }
  ASSERT_TRUE(pushedBack) << "the channel never filled: the transport takes without bound";
  ASSERT_TRUE(peer.writeLine("resume"));
  for (int i = 0; i < 20; ++i, ++sent) {
    std::memcpy(m->Message.Data + 2, &sent, 4);
    ASSERT_EQ(qhtest::sendPacket(client, *m, kSize, qhtest::after(qhtest::kWaitLimit)), VORN_ERROR_SUCCESS);
  }
  // The last records may wait in the client's partly filled buffer: hand
  // them over whenever a buffer comes free, until the peer has them all.
  ASSERT_TRUE(peer.writeLine("wait " + std::to_string(sent)));
  bool reached = false;
  for (const auto deadline = qhtest::after(120s); !reached && qhtest::Clock::now() < deadline;) {
    VornSendPendingPacketsToServer(client);
    reached = peer.readLine(qhtest::after(100ms)).rfind("REACHED ", 0) == 0;
  }
  ASSERT_TRUE(reached) << "packets were lost";
  ASSERT_TRUE(peer.writeLine("stats"));
  const std::string stats = Expect(peer, "STATS");
  EXPECT_NE(stats.find("bad=0 packets=" + std::to_string(sent) + " "), std::string::npos) << stats;
  EXPECT_NE(stats.find("seqerr=0 skipped=0 "), std::string::npos) << stats;
}

// Server mode listens on every interface and ignores socket_ip, which the
// dialog disables there: whatever the field holds (the default, nothing, a
// client address left from before), a peer from another local address that
// reaches the server on yet another one gets the link, and the log names it.
TEST_F(SocketEndToEnd, ServerModeAcceptsAPeerFromAnyAddressWhateverSocketIpHolds) {
  struct Row {
    const char* legend;
    const char* ip;
  };
  const Row rows[] = {
      {"the default address", "127.0.0.1"},
      {"no address", ""},
      {"a stale client address", "192.0.2.7"},
  };
  StartServer();
  std::uint16_t primitive = 0x6100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    const unsigned port = ListenSomewhere(false, r.ip);
    ASSERT_NE(port, 0u) << Messages();
    ChildProcess peer;
    const std::size_t links = Links();
    StartPeer(peer, {"--connect", std::to_string(port), "--from", "127.0.0.2", "--to", "127.0.0.3"});
    ASSERT_FALSE(Expect(peer, "CONNECTED").empty());
    ASSERT_TRUE(WaitLinks(links + 1)) << Messages();
    ASSERT_TRUE(Send(primitive));
    EXPECT_EQ(Primitive(Receive()), primitive + 1) << Messages();
    primitive += 2;
  }
  EXPECT_TRUE(waitUntil([&] { return Count("Socket: peer 127.0.0.2:") == std::size(rows); }))
      << "each peer named: " << Messages();
  EXPECT_EQ(Count("Wrong format in socket address"), 0u) << Messages();
}

// A peer streams to a program that never reads while another program asks
// for the transport layer: the main thread, which answers that request,
// never waits for the full program, so every answer comes at once (when it
// waited 5 ms a packet, one request took seconds or failed after 3 s).
TEST_F(SocketEndToEnd, AStreamToAFullProgramLeavesControlRequestsFast) {
  StartServer();
  VornErrorType err;
  std::unique_ptr<VornClientType, void (*)(VornClientType*)> sink(VornConnectLocal(&err, name.c_str(), 0x82),
                                                                  [](VornClientType* c) { VornDisconnect(c); });
  ASSERT_NE(sink, nullptr);
  ChildProcess peer;
  StartPeer(peer, {"--listen", "--no-answer"});
  const std::string ready = Expect(peer, "READY ");
  ASSERT_FALSE(ready.empty());
  ASSERT_EQ(SelectSocket(false, unsigned(std::stoul(ready.substr(6))), false), VORN_ERROR_SUCCESS);
  ASSERT_FALSE(Expect(peer, "CONNECTED").empty());

  std::string frame = "stream 82 00 00 50";
  for (int i = 0; i < 200; ++i) frame += " 5A";
  ASSERT_TRUE(peer.writeLine(frame));
  // The sink's up-link is full and the stream goes on: its packets are
  // dropped, which the log says once a second.
  ASSERT_TRUE(WaitMessage("packets for program id 130 were dropped", 20s)) << Messages();
  for (int i = 0; i < 10; ++i) {
    VornTlIdType id = 0;
    VornTlParametersType p{};
    const auto t0 = qhtest::Clock::now();
    ASSERT_EQ(VornGetTransportLayer(client, &id, &p), VORN_ERROR_SUCCESS) << "request " << i;
    const auto took = qhtest::Clock::now() - t0;
    EXPECT_LT(took, 1s) << "request " << i << " waited for the main thread";
    EXPECT_EQ(id, VORN_TL_SOCKET);
  }
  ASSERT_TRUE(peer.writeLine("stop"));
  // The other program is still served.
  ASSERT_TRUE(peer.writeLine("frame 81 00 11 60"));
  EXPECT_EQ(Primitive(Receive(30s)), 0x6011);
}

}  // namespace
