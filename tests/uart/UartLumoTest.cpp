// Lumo over UART: the transmit and receive state machines driven the way
// the COM port driver's threads drive them, with the waits answered at once.
#include <gtest/gtest.h>

#include "UartLumo.h"
#include "UartTestSupport.h"

namespace {

// Stands in for the driver's events without blocking; each call only records a count or a flag, so
// tests can run the state machines on one thread and read afterwards what was signalled.
class FakeSignals : public UartSignals {
 public:
  void KickTx() override { ++kicks; }
  void ClearConfirm() override { confirmed = false; }
  void SignalConfirm() override { confirmed = true; }
  // Returns at once, reporting whether SignalConfirm came since the last wait, and clears the flag
  // so one confirm answers only one wait; the time-out is kept so tests can check the configured
  // RetransmitTimeout reached it.
  bool WaitConfirm(std::uint32_t ms) override {
    waitedMs = ms;
    const bool c = confirmed;
    confirmed = false;
    return c;
  }
  // The onPause hook lets a test put bytes on the line during the echo pause, which is how the
  // single-wire test returns a frame as its own echo.
  void EchoPause() override {
    ++pauses;
    if (onPause) onPause();
  }
  int kicks = 0, pauses = 0;
  bool confirmed = false;
  std::uint32_t waitedMs = 0;
  std::function<void()> onPause;
};

// Plays the driver's receive thread: every read gets exactly what was asked.
class RxFeeder {
 public:
  // The first call passes no buffer and a count of 0 to get where the first read goes and how long
  // it is; every later call hands back the filled place and gets the next.
  explicit RxFeeder(UartLumo& l) : lumo_(l) { place_ = lumo_.RxStateMachine(nullptr, 0, &length_); }
  // Bytes arrive as the line gives them; a read completes once it has all
  // it asked for.
  void Feed(const Bytes& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (pending_.size() >= std::size_t(length_)) {
      std::copy(pending_.begin(), pending_.begin() + length_, place_);
      pending_.erase(pending_.begin(), pending_.begin() + length_);
      place_ = lumo_.RxStateMachine(place_, length_, &length_);
    }
  }
  // A count of -1 stands for a failed read.
  void Error() { place_ = lumo_.RxStateMachine(place_, -1, &length_); }

 private:
  UartLumo& lumo_;
  std::uint8_t* place_ = nullptr;
  int length_ = 0;
  Bytes pending_;
};

struct Rig {
  RecordingHost host;
  FakeSignals signals;
  std::atomic<std::uint8_t> counter{0};
  std::int64_t now = 0;
  // The kick goes through FakeSignals so it is counted; client packets come from and go to the
  // recording host, and the clock reads `now`.
  UartWindow window{UartWindow::Hooks{[this] { signals.KickTx(); }, [] {},
                                      [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) {
                                        return host.LumoFromClient(b, l, s);
                                      },
                                      [this](const std::uint8_t* p, std::uint32_t l, VornProgramIdType d) {
                                        return host.LumoToClient(p, l, d);
                                      },
                                      [this](const std::string& m) { host.LogMessage(m); }},
                    [this] { return now; }};
  UartLumo lumo{host, signals, &window, counter};
  RxFeeder rx{lumo};

  explicit Rig(UartLumo::Config c) {
    lumo.Configure(c);
    // Only window-based rigs open the window, so the other modes never see link set-up frames.
    if (c.WindowBased) window.Open();
  }
  // One call of the transmit thread: the frame it would write, or empty.
  Bytes Next() {
    int length = 0;
    const std::uint8_t* f = lumo.TxStateMachine(&length);
    return f ? Bytes(f, f + length) : Bytes{};
  }
  // The transmit thread until it has nothing more to write.
  std::vector<Bytes> Drain(int limit = 50) {
    std::vector<Bytes> out;
    // The limit ends a state machine that keeps resending; the loop also stops at the first call
    // that writes nothing.
    for (Bytes f = Next(); !f.empty() && limit-- > 0; f = Next()) out.push_back(f);
    return out;
  }
};

const Bytes kPacket = {0x01, 0x00, 0x02, 0x03};
// This is Frame(0x10, kPacket): length 0x0005 covers the four packet bytes plus the control byte
// 0x10, and the checksum is 0x10+0x01+0x00+0x02+0x03 = 0x16.
const Bytes kKnownFrame = {0x10, 0x00, 0x05, 0x10, 0x01, 0x00, 0x02, 0x03, 0x16};

UartLumo::Config Plain() { return {}; }
UartLumo::Config PacketBased(std::uint32_t count) {
  UartLumo::Config c;
  c.PacketBased = true;
  c.RetransmitTimeout = 10;
  c.RetransmitCount = count;
  return c;
}
UartLumo::Config SingleWire() {
  UartLumo::Config c;
  c.SingleWire = true;
  return c;
}
UartLumo::Config WindowBased() {
  UartLumo::Config c;
  c.WindowBased = true;
  return c;
}

TEST(UartLumo, KnownPacketFrameInEachMode) {
  struct Row {
    const char* legend;
    UartLumo::Config config;
  };
  for (const Row& row : {Row{"no flow control", Plain()}, Row{"packet-based", PacketBased(0)},
                         Row{"single-wire", SingleWire()}}) {
    Rig r(row.config);
    r.host.Queue(kPacket);
    EXPECT_EQ(Hex(r.Next()), Hex(kKnownFrame)) << row.legend;
  }
  // Window-based: the link set-up goes first, then, once the target
  // answered, the packet as information frame N(S) 0, P, N(R) 0.
  Rig r(WindowBased());
  r.host.Queue(kPacket);
  // The link set-up frame has length 1, control 0xC8, and a checksum equal to that control byte.
  EXPECT_EQ(Hex(r.Next()), Hex({0x10, 0x00, 0x01, 0xC8, 0xC8}));
  EXPECT_TRUE(r.Next().empty()) << "one set-up per time-out period";
  r.rx.Feed(Frame(0xC0, {}));
  // The checksum is 0x08+0x01+0x00+0x02+0x03 = 0x0E.
  EXPECT_EQ(Hex(r.Next()), Hex({0x10, 0x00, 0x05, 0x08, 0x01, 0x00, 0x02, 0x03, 0x0E}));
}

TEST(UartLumo, FrameCounterWrapsAfterSixteenFrames) {
  Rig r(Plain());
  for (int i = 0; i < 17; ++i) r.host.Queue(kPacket);
  const auto frames = r.Drain();
  ASSERT_EQ(frames.size(), 17u);
  // The counter sits in the high nibble and starts at 1: frame 1 gives 0x10 and frame 15 gives
  // 0xF0, then frame 16 gives 0x100 & 0xFF = 0x00, and frame 17 is back at 0x10.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(frames[i][3], std::uint8_t(((i + 1) << 4) & 0xFF)) << "frame " << i + 1;
  EXPECT_EQ(frames[16][3], 0x10);
}

TEST(UartLumo, ReceivedFramesAreRoutedOrDropped) {
  Rig r(Plain());
  Bytes bad = kKnownFrame;
  // The correct checksum would be 0x16.
  bad.back() = 0x17;
  const Bytes cfm = {0x03, 0x07, 0xF5, 0xF0};
  r.rx.Feed(kKnownFrame);
  r.rx.Feed(bad);
  r.rx.Feed(Frame(0x20, cfm));
  r.rx.Feed(Frame(0x30, {}));  // empty packet: nowhere to go
  const auto s = r.host.Snapshot();
  ASSERT_EQ(s.toClients.size(), 2u);
  EXPECT_EQ(Hex(s.toClients[0].first), Hex(kPacket));
  // The destination equals the packet's first byte: 1 here, and 3 for the confirm.
  EXPECT_EQ(s.toClients[0].second, 1);
  EXPECT_EQ(Hex(s.toClients[1].first), Hex(cfm)) << "without packet-based flow control a confirm is a packet";
  EXPECT_EQ(s.toClients[1].second, 3);
  ASSERT_EQ(s.rxData.size(), 4u) << "every complete frame is logged, the bad one too";
  EXPECT_EQ(Hex(s.rxData[1]), Hex(bad));

  // In packet-based mode the same confirm frame goes through SignalConfirm instead of to a client.
  Rig p(PacketBased(1));
  p.rx.Feed(Frame(0x20, cfm));
  EXPECT_TRUE(p.host.Snapshot().toClients.empty()) << "a confirm never reaches a client";
  EXPECT_TRUE(p.signals.confirmed);
}

TEST(UartLumo, PacketBasedRetransmitsUpToTheCount) {
  for (std::uint32_t count : {0u, 1u, 4u}) {
    Rig r(PacketBased(count));
    r.host.Queue(kPacket);
    r.host.Queue({0x02, 0x00, 0x09, 0x09});
    const auto frames = r.Drain();
    // Nothing confirms: each frame is written count + 1 times, then given up.
    ASSERT_EQ(frames.size(), 2 * (count + 1)) << "count " << count;
    for (std::uint32_t i = 0; i <= count; ++i) EXPECT_EQ(Hex(frames[i]), Hex(kKnownFrame)) << "count " << count;
    // Byte 4 is the first packet byte, and only the second packet starts with 0x02.
    EXPECT_EQ(frames[count + 1][4], 0x02) << "then the next packet goes out";
    EXPECT_EQ(r.signals.waitedMs, 10u);
  }
  // A confirm that arrives in time ends the frame after one write.
  Rig r(PacketBased(4));
  r.host.Queue(kPacket);
  EXPECT_FALSE(r.Next().empty());
  // The confirm lands before the transmit thread's next call, so its wait sees it and nothing is
  // resent.
  r.rx.Feed(Frame(0x40, {0x01, 0x00, 0xF5, 0xF0}));
  EXPECT_TRUE(r.Next().empty());
  EXPECT_EQ(r.host.Snapshot().taken, 1);
}

TEST(UartLumo, SingleWireRepeatsUntilTheEchoIsSeen) {
  {
    Rig r(SingleWire());
    r.host.Queue(kPacket);
    // Each write is followed by one echo pause, so pauses match writes.
    EXPECT_EQ(r.Drain().size(), 6u) << "no echo: written once and repeated five times";
    EXPECT_EQ(r.signals.pauses, 6);
  }
  {
    Rig r(SingleWire());
    r.host.Queue(kPacket);
    const Bytes f = r.Next();
    r.signals.onPause = [&] { r.rx.Feed(f); };  // the line gives the frame back
    EXPECT_TRUE(r.Next().empty());
    EXPECT_TRUE(r.host.Snapshot().toClients.empty()) << "the echo is not a packet from the target";
  }
  {
    // A frame is held back while the receiver is inside a frame.
    Rig r(SingleWire());
    r.rx.Feed({0x10, 0x00});
    r.host.Queue(kPacket);
    EXPECT_TRUE(r.Next().empty());
    r.rx.Feed({0x05, 0x10, 0x01, 0x00, 0x02, 0x03, 0x16});
    EXPECT_GT(r.signals.kicks, 0) << "the end of the frame wakes the transmitter";
    EXPECT_EQ(Hex(r.Next()), Hex(kKnownFrame));
  }
}

TEST(UartLumo, ReadErrorPostsOneRestartPerOpen) {
  Rig r(Plain());
  // Only the first error of an open posts a restart.
  for (int i = 0; i < 5; ++i) r.rx.Error();
  EXPECT_EQ(r.host.Snapshot().restarts, 1);
  // Configuring again counts as a new open and re-arms the restart.
  r.lumo.Configure(Plain());
  r.rx.Error();
  r.rx.Error();
  EXPECT_EQ(r.host.Snapshot().restarts, 2);
}

TEST(UartLumo, PacketTooLongForTheLengthFieldIsRefused) {
  Rig r(Plain());
  r.host.Queue(Bytes(lumo::kMaxTxPacket + 1, 0x01));
  r.host.Queue(Bytes(lumo::kMaxTxPacket, 0x02));
  const auto frames = r.Drain();
  ASSERT_EQ(frames.size(), 1u);
  // The five extra bytes are the start byte, two length bytes, the control byte and the checksum.
  EXPECT_EQ(frames[0].size(), lumo::kMaxTxPacket + 5);
  EXPECT_EQ(frames[0][4], 0x02);
  const auto s = r.host.Snapshot();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_NE(s.messages[0].find("65535 bytes"), std::string::npos) << s.messages[0];
}

TEST(UartLumo, ClosingTakesNoFurtherClientPacket) {
  for (auto config : {Plain(), PacketBased(3), WindowBased()}) {
    Rig r(config);
    r.lumo.BeginClose();
    r.host.Queue(kPacket);
    EXPECT_TRUE(r.Next().empty());
    EXPECT_EQ(r.host.Snapshot().taken, 0) << "the packet stays with its client";
  }
  // A frame waiting for its confirm is not resent once closing began.
  Rig r(PacketBased(3));
  r.host.Queue(kPacket);
  EXPECT_FALSE(r.Next().empty());
  r.lumo.BeginClose();
  EXPECT_TRUE(r.Next().empty());
}

TEST(UartLumo, WindowBadChecksumWhileUpAsksForAReject) {
  Rig r(WindowBased());
  r.Drain();
  r.rx.Feed(Frame(0xC0, {}));
  // Flipping the low bit of the checksum makes the frame bad while it stays complete.
  Bytes bad = Frame(0x08, kPacket);
  bad.back() ^= 1;
  r.rx.Feed(bad);
  // Frame(0x90) is a reject naming N(R) 0, the frame still expected.
  EXPECT_EQ(Hex(r.Next()), Hex(Frame(0x90, {})));
  r.rx.Feed(Frame(0x08, kPacket));
  EXPECT_EQ(r.host.Snapshot().toClients.size(), 1u);
  EXPECT_EQ(Hex(r.Next()), Hex(Frame(0x81, {}))) << "P asks for an acknowledge";
}

}  // namespace
