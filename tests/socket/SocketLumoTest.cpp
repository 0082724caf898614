// The socket transport's pumps and state machines without sockets: a fake
// connection that takes as many bytes as a test allows, a recording host, and
// a receive timer the test fires itself. Frames are checked against the TCP
// target's own encoder and decoder.
#include <gtest/gtest.h>

#include <deque>

#include "SocketLumo.h"
#include "TcpTarget.h"
#include "UartTestSupport.h"

namespace {

using tcppeer::EncodeFrame;

// The connection: bytes to read, bytes written, and the room its send
// queue has (unlimited unless a test sets it).
struct FakeLink : SocketLink {
  std::deque<std::uint8_t> in;
  Bytes out;
  std::uint64_t room = ~std::uint64_t(0);

  void Push(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
  std::uint64_t BytesAvailable() override { return in.size(); }
  std::uint64_t Read(std::uint8_t* into, std::uint64_t max) override {
    std::uint64_t n = 0;
    for (; n < max && !in.empty(); ++n) {
      into[n] = in.front();
      in.pop_front();
    }
    return n;
  }
  std::uint64_t Peek(std::uint8_t* into, std::uint64_t max) override {
    const std::uint64_t n = std::min<std::uint64_t>(max, in.size());
    std::copy(in.begin(), in.begin() + std::ptrdiff_t(n), into);
    return n;
  }
  std::uint64_t Write(const std::uint8_t* bytes, std::uint64_t n) override {
    const std::uint64_t take = std::min(n, room);
    out.insert(out.end(), bytes, bytes + take);
    if (room != ~std::uint64_t(0)) room -= take;
    return take;
  }
};

// The receive timer on a clock the test moves (milliseconds).
struct FakeSignals : SocketSignals {
  bool rxTimer = false;
  int rxTimerStarts = 0, rxKicks = 0, txKicks = 0;
  std::int64_t now = 0, due = 0;
  void StartRxTimer() override {
    if (!rxTimer) {
      ++rxTimerStarts;
      due = now + 2000;
    }
    rxTimer = true;
  }
  void StopRxTimer() override { rxTimer = false; }
  void PostRxKick() override { ++rxKicks; }
  void PostTxKick() override { ++txKicks; }
};

SocketConfig Config(bool mux = false, bool ignoreCs = false) {
  SocketConfig c;
  c.Port = 20000;
  c.Multiplexer = mux;
  c.IgnoreChecksum = ignoreCs;
  return c;
}

// One transport over a fake connection, for the rows of a table.
struct Rig {
  RecordingHost host;
  FakeSignals signals;
  std::uint8_t counter = 0;
  SocketLumo lumo{host, signals, counter};
  FakeLink link;
  explicit Rig(const SocketConfig& c) {
    lumo.Configure(c);
    lumo.SetConnection(&link);
  }
};

class SocketLumoTest : public ::testing::Test {
 protected:
  RecordingHost host;
  FakeSignals signals;
  std::uint8_t counter = 0;
  SocketLumo lumo{host, signals, counter};
  FakeLink link;

  void Open(bool mux = false) {
    lumo.Configure(Config(mux));
    lumo.SetConnection(&link);
  }
  // Pumps until the link is empty; a pump that reads nothing while bytes
  // wait would spin the main thread, and fails here.
  void Drain() {
    for (int i = 0; !link.in.empty(); ++i) {
      ASSERT_LT(i, 10000) << "the receive pump does not move on";
      const std::size_t before = link.in.size();
      lumo.RxPump();
      ASSERT_LT(link.in.size(), before) << "a pump read nothing while bytes waited";
    }
  }
  std::vector<Bytes> Delivered() {
    std::vector<Bytes> out;
    for (const auto& [p, dest] : host.Snapshot().toClients) {
      EXPECT_EQ(dest, p[0]) << "routed by the packet's first byte";
      out.push_back(p);
    }
    return out;
  }
};

Bytes Packet(std::size_t n, std::uint8_t first = 0x81) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(first + 3 * i);
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SocketSettingsTest, PortAndTraceIdFields) {
  struct Row {
    const char* text;
    bool port, id;
  } rows[] = {{"1", true, true},      {"255", true, true},    {"256", true, false}, {"65535", true, false},
              {"0", false, true},     {"65536", false, false}, {"", false, false},  {"12a", false, false},
              {"-1", false, false},   {"000080", false, false}, {" 80", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::uint16_t port = 0;
    std::uint8_t id = 0;
    EXPECT_EQ(ParseSocketPort(r.text, &port), r.port);
    EXPECT_EQ(ParseTraceId(r.text, &id), r.id);
  }
  std::uint16_t port = 0;
  ASSERT_TRUE(ParseSocketPort("65535", &port));
  EXPECT_EQ(port, 65535);
}

TEST_F(SocketLumoTest, FramesCarryTheirCounterAndChecksum) {
  Open();
  host.Queue({0x81, 0x05, 0x22});
  lumo.TxPump();
  EXPECT_EQ(Hex(link.out), "10 00 04 10 81 05 22 B8 ") << "Length 4, Control 0x10, checksum of Control and packet";
  EXPECT_EQ(host.Snapshot().txData.at(0), link.out) << "the whole frame in the data log";
  link.out.clear();
  counter = 0xFE;
  host.Queue({0x81, 0x05, 0x22});
  host.Queue({0x81, 0x05, 0x22});
  lumo.TxPump();
  EXPECT_EQ(link.out, Cat({EncodeFrame(0xF0, {0x81, 0x05, 0x22}), EncodeFrame(0x00, {0x81, 0x05, 0x22})}))
      << "the 8-bit counter wraps";
}

TEST_F(SocketLumoTest, ReceiveTable) {
  const Bytes a = EncodeFrame(0x10, {0x01, 0x02, 0x03, 0x04});
  const Bytes b = EncodeFrame(0x20, Packet(40, 0x05));
  const Bytes big = EncodeFrame(0x30, Packet(1023, 0x07));
  struct Row {
    const char* legend;
    std::vector<Bytes> segments;
    bool ignoreCs;
    std::vector<Bytes> packets;
    std::vector<std::string> messages;
  } rows[] = {
      {"one frame", {a}, false, {{0x01, 0x02, 0x03, 0x04}}, {}},
      {"two frames in one segment", {Cat({a, b})}, false, {{0x01, 0x02, 0x03, 0x04}, Packet(40, 0x05)}, {}},
      {"a frame byte by byte; the next frame's head comes with its last byte",
       {{0x10}, {0x00}, {0x05}, {0x10}, {0x01}, {0x02}, {0x03}, {0x04, a.back(), 0x10, 0x00}, Bytes(b.begin() + 2, b.end())},
       false,
       {{0x01, 0x02, 0x03, 0x04}, Packet(40, 0x05)},
       {}},
      {"Length 1,024 is the largest", {big}, false, {Packet(1023, 0x07)}, {}},
      {"Length 3 is refused; the rest of that frame is passed over",
       {{0x10, 0x00, 0x03, 0x20, 0x01, 0x02, 0x23}, a},
       false,
       {{0x01, 0x02, 0x03, 0x04}},
       {"427: Socket RX length error: 3"}},
      {"a refused frame's Control byte 0x10 starts no frame",
       {{0x10, 0x00, 0x03, 0x10, 0x01, 0x00}, {0x11}, a},
       false,
       {{0x01, 0x02, 0x03, 0x04}},
       {"427: Socket RX length error: 3"}},
      {"Length 0, then a stray byte", {{0x10, 0x00, 0x00, 0x55, 0x66}, a}, false, {{0x01, 0x02, 0x03, 0x04}},
       {"427: Socket RX length error: 0", "390: Socket sync error: 66"}},
      {"Length 1,025 is refused", {{0x10, 0x04, 0x01}}, false, {}, {"427: Socket RX length error: 1025"}},
      {"garbage after a frame: one line for the whole run",
       {a, {0xAB, 0xCD}, {0xEF}, b},
       false,
       {{0x01, 0x02, 0x03, 0x04}, Packet(40, 0x05)},
       {"390: Socket sync error: AB"}},
      {"garbage before any frame is quiet", {{0xAB, 0xCD}, a}, false, {{0x01, 0x02, 0x03, 0x04}}, {}},
      {"a bad checksum drops the frame silently", {EncodeFrame(0x10, {1, 2, 3}, true), a}, false,
       {{0x01, 0x02, 0x03, 0x04}}, {}},
      {"IgnoreCS delivers it", {EncodeFrame(0x10, {1, 2, 3}, true)}, true, {{1, 2, 3}}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    Rig rig(Config(false, r.ignoreCs));
    for (const Bytes& seg : r.segments) {
      rig.link.Push(seg);
      for (int i = 0; !rig.link.in.empty() && i < 10000; ++i) rig.lumo.RxPump();
      ASSERT_TRUE(rig.link.in.empty());
    }
    const auto st = rig.host.Snapshot();
    std::vector<Bytes> got;
    for (const auto& [p, dest] : st.toClients) got.push_back(p);
    EXPECT_EQ(got, r.packets);
    EXPECT_EQ(st.messages, r.messages);
    EXPECT_EQ(rig.lumo.rxState(), SocketLumo::RxState::Hunting) << "every row ends between frames";
    EXPECT_FALSE(rig.signals.rxTimer) << "and with the receive timer stopped";
    for (const Bytes& logged : st.rxData) EXPECT_LE(logged.size(), 1024u) << "at most 1,024 bytes of a frame logged";
  }
}

TEST_F(SocketLumoTest, MultiplexerJoinsItsChunksAndDropsOthers) {
  Open(true);
  const Bytes f = EncodeFrame(0x10, Packet(30, 0x01));
  // Another id's chunk in between: its bytes are examined one by one and
  // none of them is 24, so none is taken for the start of a chunk.
  link.Push({0x18, 10});
  link.Push(Bytes(f.begin(), f.begin() + 10));
  link.Push({0x07, 4, 0x10, 0x00, 0x05, 0x99});
  link.Push({0x18, 0x00});  // an empty chunk
  link.Push({0x18, std::uint8_t(f.size() - 10)});
  link.Push(Bytes(f.begin() + 10, f.end()));
  Drain();
  EXPECT_EQ(Delivered(), std::vector<Bytes>{Packet(30, 0x01)});
  EXPECT_TRUE(host.Snapshot().messages.empty());
}

TEST_F(SocketLumoTest, MultiplexerCutsAFrameIntoChunksOf255) {
  Open(true);
  host.Queue(Packet(295));  // a 300-byte frame
  lumo.TxPump();
  const Bytes frame = EncodeFrame(0x10, Packet(295));
  ASSERT_EQ(frame.size(), 300u);
  ASSERT_EQ(link.out.size(), 304u);
  EXPECT_EQ(link.out[0], 0x18);
  EXPECT_EQ(link.out[1], 0xFF);
  EXPECT_EQ(Bytes(link.out.begin() + 2, link.out.begin() + 257), Bytes(frame.begin(), frame.begin() + 255));
  EXPECT_EQ(link.out[257], 0x18);
  EXPECT_EQ(link.out[258], 0x2D);
  EXPECT_EQ(Bytes(link.out.begin() + 259, link.out.end()), Bytes(frame.begin() + 255, frame.end()));
}

// A connection that takes fewer bytes than a frame has: the rest goes out
// first when the pump runs again, so the byte stream stays whole, and the
// transport never holds more than the frame it is writing.
TEST_F(SocketLumoTest, AFullSendQueueKeepsTheRestOfTheFrame) {
  struct Row {
    const char* legend;
    bool mux;
    std::vector<std::uint64_t> rooms;  // what the connection takes before each pump
  } rows[] = {
      {"raw, a few bytes at a time", false, {0, 3, 1, 7, 0, 2, 500, 1, 1000}},
      {"raw, one byte at a time", false, {1}},
      {"multiplexer, cut inside chunk headers", true, {1, 2, 0, 258, 3, 700}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    Rig rig(Config(r.mux));
    Bytes expected;
    const std::size_t sizes[] = {3, 300, 7, 600, 4};
    for (std::size_t i = 0; i < 5; ++i) {
      const Bytes p = Packet(sizes[i], std::uint8_t(0x40 + i));
      rig.host.Queue(p);
      const Bytes f = EncodeFrame(std::uint8_t((i + 1) << 4), p);
      expected = Cat({expected, r.mux ? tcppeer::Chunk(24, f) : f});
    }
    for (std::size_t pump = 0; rig.link.out.size() < expected.size(); ++pump) {
      ASSERT_LT(pump, 100000u);
      rig.link.room = r.rooms[std::min(pump, r.rooms.size() - 1)];
      rig.lumo.TxPump();
      EXPECT_LE(rig.lumo.PendingTxBytes(), 606u) << "at most one frame waits in the transport";
    }
    EXPECT_EQ(rig.link.out, expected);
  }
}

// Without a connection every frame the pump takes is dropped, its "TX:"
// line written; a peer that connects later gets only what is sent after.
TEST_F(SocketLumoTest, WithoutAConnectionFramesAreTakenAndDropped) {
  for (bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "multiplexer" : "raw");
    Rig rig(Config(mux));
    rig.lumo.SetConnection(nullptr);
    for (int i = 0; i < 150; ++i) rig.host.Queue(Packet(5, std::uint8_t(i)));
    rig.lumo.TxPump();
    EXPECT_EQ(rig.host.Snapshot().taken, 99) << "at most 99 frames a pump, as with a connection";
    EXPECT_EQ(rig.signals.txKicks, 1) << "and a kick for the rest";
    rig.lumo.TxPump();
    const auto st = rig.host.Snapshot();
    EXPECT_EQ(st.taken, 150);
    ASSERT_EQ(st.txData.size(), 150u) << "every dropped frame has its TX line";
    EXPECT_EQ(st.txData[2], EncodeFrame(0x30, Packet(5, 2)));
    EXPECT_EQ(rig.lumo.PendingTxBytes(), 0u) << "nothing held for a later peer";
    rig.lumo.SetConnection(&rig.link);
    rig.lumo.TxPump();
    EXPECT_TRUE(rig.link.out.empty()) << "the peer gets none of them";
    rig.host.Queue(Packet(5, 0x81));
    rig.lumo.TxPump();
    const Bytes f = EncodeFrame(std::uint8_t(151 << 4), Packet(5, 0x81));
    EXPECT_EQ(rig.link.out, mux ? tcppeer::Chunk(24, f) : f) << "frames go out again, numbered on";
  }
}

// A frame the connection did not take whole goes with the connection: cut
// short (one line) or not started; the next peer starts with a new frame.
TEST_F(SocketLumoTest, AFrameHeldWhenTheConnectionGoesIsDropped) {
  Open();
  host.Queue(Packet(20, 0x01));
  link.room = 6;
  lumo.TxPump();
  lumo.SetConnection(nullptr);
  EXPECT_EQ(host.Snapshot().messages,
            std::vector<std::string>{"Socket: a frame of 25 bytes was cut short by the lost connection"});
  EXPECT_EQ(lumo.PendingTxBytes(), 0u);
  FakeLink full;
  full.room = 0;
  lumo.SetConnection(&full);
  host.Queue(Packet(9, 0x02));
  lumo.TxPump();
  EXPECT_GT(lumo.PendingTxBytes(), 0u) << "a full send queue pushes back while the connection lasts";
  host.Queue(Packet(4, 0x03));
  lumo.TxPump();
  EXPECT_EQ(host.Snapshot().taken, 2) << "the third packet waits in its channel";
  lumo.SetConnection(nullptr);
  EXPECT_EQ(lumo.PendingTxBytes(), 0u) << "the frame no connection took is dropped";
  EXPECT_EQ(host.Snapshot().messages.size(), 1u) << "only a frame cut short is worth a line";
  lumo.SetConnection(&link);
  link.out.clear();
  link.room = ~std::uint64_t(0);
  lumo.TxPump();
  EXPECT_EQ(link.out, EncodeFrame(0x30, Packet(4, 0x03))) << "the next peer gets the packet taken with it there";
}

TEST_F(SocketLumoTest, PumpsStopAfter99PassesAndKickAgain) {
  Open();
  for (int i = 0; i < 150; ++i) host.Queue(Packet(3));
  lumo.TxPump();
  EXPECT_EQ(host.Snapshot().taken, 99);
  EXPECT_EQ(signals.txKicks, 1);
  lumo.TxPump();
  EXPECT_EQ(host.Snapshot().taken, 150);
  EXPECT_EQ(signals.txKicks, 1) << "no kick once the channels are empty";

  for (int i = 0; i < 150; ++i) link.Push(EncodeFrame(0x10, Packet(3)));
  lumo.RxPump();
  EXPECT_EQ(Delivered().size(), 33u) << "99 reads: Sync, Length and the rest of 33 frames";
  EXPECT_EQ(signals.rxKicks, 1);
  Drain();
  EXPECT_EQ(Delivered().size(), 150u);
  const int kicks = signals.rxKicks;
  lumo.RxPump();
  EXPECT_EQ(signals.rxKicks, kicks) << "a quiet connection gets no further kick";
}

// A run of garbage costs a pass per look-ahead, not a pass per byte: one
// pump takes a frame, 10,000 bytes of garbage (one line) and the next frame,
// raw and between chunks.
TEST_F(SocketLumoTest, GarbageIsSkippedInBulk) {
  Bytes garbage(10000);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = std::uint8_t(0x20 + i % 200);  // no 0x10, no 24
  const Bytes f = EncodeFrame(0x10, Packet(4));
  for (bool mux : {false, true}) {
    SCOPED_TRACE(mux ? "multiplexer" : "raw");
    Rig rig(Config(mux));
    const Bytes framed = mux ? tcppeer::Chunk(24, f) : f;
    rig.link.Push(framed);
    rig.link.Push(garbage);
    rig.link.Push(framed);
    rig.lumo.RxPump();
    EXPECT_TRUE(rig.link.in.empty()) << rig.link.in.size() << " bytes left for later pumps";
    const auto st = rig.host.Snapshot();
    EXPECT_EQ(st.toClients.size(), 2u);
    EXPECT_EQ(st.messages, mux ? std::vector<std::string>{} : std::vector<std::string>{"390: Socket sync error: 20"});
  }
}

TEST_F(SocketLumoTest, AHalfFrameTimesOutAndTheNextByteMayStartAFrame) {
  Open();
  const Bytes f = EncodeFrame(0x10, Packet(8));
  link.Push(Bytes(f.begin(), f.begin() + 6));
  Drain();
  EXPECT_TRUE(signals.rxTimer) << "started by the Sync byte";
  EXPECT_EQ(signals.rxTimerStarts, 1) << "the Length field keeps its schedule";
  lumo.RxTimeout();
  EXPECT_FALSE(signals.rxTimer);
  EXPECT_EQ(lumo.rxState(), SocketLumo::RxState::Hunting);
  link.Push(f);
  Drain();
  EXPECT_EQ(Delivered(), std::vector<Bytes>{Packet(8)});
  EXPECT_EQ(host.Snapshot().messages, std::vector<std::string>{"Socket RX Timeout"});
}

// A frame refused for its length, then a frame split over 1.5 s whose
// Sync comes 1 s after the refused one: the receive timer runs from the
// second Sync alone, and the frame is delivered. Time is the fake clock's.
TEST_F(SocketLumoTest, ASplitFrameAfterALengthErrorIsDelivered) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "after a refused frame" : "alone");
    Rig rig(Config());
    const auto at = [&](std::int64_t ms, const Bytes& bytes) {
      rig.signals.now = ms;
      if (rig.signals.rxTimer && ms >= rig.signals.due) rig.lumo.RxTimeout();
      rig.link.Push(bytes);
      for (int i = 0; !rig.link.in.empty() && i < 100; ++i) rig.lumo.RxPump();
    };
    if (first) at(0, {0x10, 0x00, 0x03, 0x10, 0x01, 0x00, 0x11});
    EXPECT_FALSE(rig.signals.rxTimer) << "stopped with the refused frame";
    at(1000, {0x10, 0x00, 0x05, 0x10, 0x01});
    at(2500, {0x00, 0x02, 0x03, 0x16});
    at(5000, {});
    const auto st = rig.host.Snapshot();
    ASSERT_EQ(st.toClients.size(), 1u);
    EXPECT_EQ(st.toClients[0].first, (Bytes{0x01, 0x00, 0x02, 0x03}));
    EXPECT_EQ(st.toClients[0].second, 0x01) << "to program 1";
    EXPECT_EQ(st.messages, first ? std::vector<std::string>{"427: Socket RX length error: 3"} : std::vector<std::string>{});
  }
}

TEST_F(SocketLumoTest, APacketTooLongForTheLengthFieldIsRefused) {
  Open();
  host.Queue(Bytes(65535, 0x81));
  host.Queue(Bytes(0));
  host.Queue(Packet(3));
  lumo.TxPump();
  EXPECT_EQ(link.out, EncodeFrame(0x10, Packet(3))) << "neither wrapped nor an empty frame";
  EXPECT_EQ(host.Snapshot().messages,
            std::vector<std::string>{
                "Socket: packet of 65535 bytes from program id 129 is too long for a frame and was dropped"});
}

}  // namespace
