// Window-based flow control on its own: a fake clock, client packets from a
// queue, and the frames it builds read back byte for byte.
#include <gtest/gtest.h>

#include "UartTestSupport.h"
#include "UartWindow.h"

namespace {

struct WindowRig {
  RecordingHost host;
  std::int64_t now = 5000;
  int kicks = 0;
  UartWindow w{UartWindow::Hooks{[this] { ++kicks; }, [] {},
                                 [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) {
                                   return host.LumoFromClient(b, l, s);
                                 },
                                 [this](const std::uint8_t* p, std::uint32_t l, VornProgramIdType d) {
                                   return host.LumoToClient(p, l, d);
                                 },
                                 [this](const std::string& m) { host.LogMessage(m); }},
               [this] { return now; }};
  lumo::FrameBuffer f;

  WindowRig() { w.Open(); }
  // Control byte of the next frame, or -1 when there is none.
  int Next() { return w.Tx(f) ? f.Control() : -1; }
  Bytes NextFrame() { return w.Tx(f) ? Bytes(f.Data(), f.Data() + f.Size()) : Bytes{}; }
  void Up() {
    EXPECT_EQ(Next(), 0xC8);
    w.Rx(0xC0, nullptr, 0);
    ASSERT_EQ(w.LinkState(), UartWindow::Link::Up);
  }
  void Expire() {
    now += UartWindow::kTimerMs;
    w.TimerTick();
  }
  static Bytes P(std::uint8_t tag) { return {0x01, tag, 0x10, 0x20}; }
};

TEST(UartWindow, LinkSetUpRepeatsEachPeriodUntilAnswered) {
  WindowRig r;
  EXPECT_EQ(Hex(r.NextFrame()), Hex({0x10, 0x00, 0x01, 0xC8, 0xC8}));
  EXPECT_TRUE(r.w.TimerRunning());
  EXPECT_EQ(r.Next(), -1);
  r.now += UartWindow::kTimerMs - 1;
  r.w.TimerTick();
  EXPECT_EQ(r.Next(), -1) << "not yet due";
  r.Expire();
  EXPECT_EQ(r.Next(), 0xC8);
  // Supervisory frames are ignored while the link is being set up.
  r.w.Rx(0x91, nullptr, 0);
  EXPECT_EQ(r.w.LinkState(), UartWindow::Link::SetUp);
  r.w.Rx(0xC0, nullptr, 0);
  EXPECT_EQ(r.w.LinkState(), UartWindow::Link::Up);
  EXPECT_FALSE(r.w.TimerRunning());
  EXPECT_EQ(r.Next(), -1) << "a link response is not answered";
}

TEST(UartWindow, WindowOfThreeThenAnAcknowledgeLetsTheFourthGo) {
  WindowRig r;
  r.Up();
  for (std::uint8_t i = 0; i < 4; ++i) r.host.Queue(WindowRig::P(i));
  EXPECT_EQ(r.Next(), 0x08);  // N(S) 0, P, N(R) 0
  EXPECT_EQ(r.Next(), 0x18);
  EXPECT_EQ(r.Next(), 0x28);
  EXPECT_EQ(r.Next(), -1) << "three unacknowledged: the fourth waits";
  EXPECT_EQ(r.host.Snapshot().fromClients.size(), 1u);
  EXPECT_EQ(r.w.Outstanding(), 3u);
  r.w.Rx(0xA1, nullptr, 0);  // acknowledge only, N(R) 1
  EXPECT_EQ(r.w.Va(), 1);
  EXPECT_EQ(r.Next(), 0x38);
  EXPECT_EQ(r.f.Packet()[1], 3);
  // Acknowledging everything stops the timer.
  r.w.Rx(0xA4, nullptr, 0);
  EXPECT_EQ(r.w.Outstanding(), 0u);
  EXPECT_FALSE(r.w.TimerRunning());
}

TEST(UartWindow, RejectAndTimeOutResendFromTheOldest) {
  WindowRig r;
  r.Up();
  for (std::uint8_t i = 0; i < 3; ++i) r.host.Queue(WindowRig::P(i));
  r.Next(), r.Next(), r.Next();
  // Reject N(R) 1: frame 0 is acknowledged, 1 and 2 go again.
  r.w.Rx(0x91, nullptr, 0);
  EXPECT_EQ(r.Next(), 0x18);
  EXPECT_EQ(r.f.Packet()[1], 1);
  EXPECT_EQ(r.Next(), 0x28);
  EXPECT_EQ(r.Next(), -1);
  // An information frame from the target moves N(R) on; the time-out then
  // resends 1 and 2 with their own N(S) and the current N(R).
  r.w.Rx(0x01, WindowRig::P(9).data(), 4);
  EXPECT_EQ(r.host.Snapshot().toClients.size(), 1u);
  // A stale N(R) (behind V(A)) acknowledges nothing.
  r.w.Rx(0xA0, nullptr, 0);
  EXPECT_EQ(r.w.Outstanding(), 2u);
  EXPECT_TRUE(r.w.TimerRunning());
  r.Expire();
  EXPECT_EQ(r.Next(), 0x19);
  EXPECT_EQ(r.Next(), 0x29);
  EXPECT_EQ(r.Next(), -1);
}

// Three frames out, their acknowledge lost, the time-out goes back and I(0)
// is sent once more; then the target's answer arrives, naming frames that
// are ahead of V(S) but were sent before the go back. The window must take
// it, free what it acknowledges and send only what is still missing.
TEST(UartWindow, AnswerDuringAGoBackIsTakenAndTheWindowConverges) {
  struct Row {
    const char* legend;
    std::uint8_t control;
    bool withPacket;
    std::uint8_t va;                // V(A) after the answer
    std::vector<int> then;          // frames sent next, until there is none
    bool timer;                     // timer still running after those
    int fresh;                      // control of a new client packet's frame
  };
  const std::vector<Row> rows = {
      {"acknowledge of all three", 0xA3, false, 3, {}, false, 0x38},
      {"acknowledge with P of all three", 0x8B, false, 3, {0x80}, false, 0x38},
      {"reject N(R) 3", 0x93, false, 3, {}, false, 0x38},
      {"reject N(R) 2", 0x92, false, 2, {0x28}, true, 0x38},
      {"information frame with N(R) 3", 0x03, true, 3, {}, false, 0x39},
      {"acknowledge of the resent frame only", 0xA1, false, 1, {0x18, 0x28}, true, 0x38},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    WindowRig r;
    r.Up();
    for (std::uint8_t i = 0; i < 3; ++i) r.host.Queue(WindowRig::P(i));
    ASSERT_EQ(r.Next(), 0x08);
    ASSERT_EQ(r.Next(), 0x18);
    ASSERT_EQ(r.Next(), 0x28);
    r.Expire();
    ASSERT_EQ(r.Next(), 0x08) << "the go back starts at V(A)";
    const Bytes packet = WindowRig::P(7);
    r.w.Rx(row.control, row.withPacket ? packet.data() : nullptr, row.withPacket ? 4 : 0);
    EXPECT_EQ(r.w.Va(), row.va);
    EXPECT_EQ(r.w.Outstanding(), 3u - row.va);
    // Bounded: a window that keeps going back shows as a longer list.
    std::vector<int> sent;
    for (int i = 0, c; i < 8 && (c = r.Next()) != -1; ++i) sent.push_back(c);
    EXPECT_EQ(sent, row.then);
    EXPECT_EQ(r.w.TimerRunning(), row.timer);
    EXPECT_EQ(r.host.Snapshot().toClients.size(), row.withPacket ? 1u : 0u);
    r.host.Queue(WindowRig::P(3));
    EXPECT_EQ(r.Next(), row.fresh) << "numbering carries on after the sent frames";
    EXPECT_EQ(r.f.Packet()[1], 3);
    r.w.Rx(0xA4, nullptr, 0);
    EXPECT_EQ(r.w.Outstanding(), 0u);
    EXPECT_FALSE(r.w.TimerRunning());
    EXPECT_EQ(r.Next(), -1);
  }
}

TEST(UartWindow, OutOfSequenceFramesAreRejectedUntilTheRejectIsSent) {
  WindowRig r;
  r.Up();
  r.w.Rx(0x18, WindowRig::P(1).data(), 4);  // N(S) 1, expected 0
  r.w.Rx(0x08, WindowRig::P(0).data(), 4);  // in sequence, but a reject is pending
  EXPECT_TRUE(r.host.Snapshot().toClients.empty());
  EXPECT_EQ(r.Next(), 0x90);
  r.w.Rx(0x08, WindowRig::P(0).data(), 4);
  EXPECT_EQ(r.host.Snapshot().toClients.size(), 1u);
  EXPECT_EQ(r.w.Vr(), 1);
  EXPECT_EQ(r.Next(), 0x81) << "P asks for an acknowledge";
  // A bad frame while up also asks for a reject.
  r.w.BadFrame();
  EXPECT_EQ(r.Next(), 0x91);
}

TEST(UartWindow, LinkSetUpWhileUpDropsTheWindowAndAnswers) {
  WindowRig r;
  r.Up();
  r.host.Queue(WindowRig::P(0));
  r.host.Queue(WindowRig::P(1));
  r.Next(), r.Next();
  r.w.Rx(0xC8, nullptr, 0);
  EXPECT_EQ(r.w.Outstanding(), 0u);
  EXPECT_EQ(r.w.Vs(), 0);
  EXPECT_FALSE(r.w.TimerRunning());
  EXPECT_EQ(r.Next(), 0xC0);
  r.host.Queue(WindowRig::P(2));
  EXPECT_EQ(r.Next(), 0x08) << "numbering starts again at 0";
  EXPECT_EQ(r.f.Packet()[1], 2) << "the dropped frames are not resent";
}

TEST(UartWindow, LinkResponseKeepsTheTimerWhileFramesAreOutstanding) {
  WindowRig r;
  r.Up();
  r.host.Queue(WindowRig::P(0));
  r.Next();
  r.w.Rx(0xC0, nullptr, 0);
  EXPECT_TRUE(r.w.TimerRunning()) << "else a lost frame would never be resent";
  r.Expire();
  EXPECT_EQ(r.Next(), 0x08);
}

// A client packet too long for a frame is dropped while an acknowledge is
// due: the acknowledge goes out on its own, carrying none of its bytes.
TEST(UartWindow, DroppedPacketLeavesNoTraceInTheAcknowledge) {
  for (std::uint32_t size : {65535u, 65536u}) {
    WindowRig r;
    r.Up();
    r.w.Rx(0x08, WindowRig::P(1).data(), 4);  // I(0): an acknowledge is due
    Bytes big(size, 0x5A);
    big[0] = 0x01;
    r.host.Queue(big);
    const Bytes ack = r.NextFrame();
    ASSERT_EQ(ack.size(), 5u) << size << " bytes: only the acknowledge";
    EXPECT_EQ(ack[1], 0x00);
    EXPECT_EQ(ack[2], 0x01) << "Length covers the control byte alone";
    EXPECT_EQ(ack[3] & 0xF0, 0x80);
    EXPECT_EQ(ack[3] & 0x07, 1) << "N(R) 1";
    EXPECT_EQ(r.w.Outstanding(), 0u) << "nothing entered the window";
    EXPECT_EQ(r.Next(), -1);
    EXPECT_NE(r.host.Snapshot().messages.size(), 0u) << "the drop is logged";
  }
}

TEST(UartWindow, CloseStopsEverything) {
  WindowRig r;
  r.Up();
  r.host.Queue(WindowRig::P(0));
  r.Next();
  r.w.Close();
  EXPECT_EQ(r.w.LinkState(), UartWindow::Link::Off);
  EXPECT_FALSE(r.w.TimerRunning());
  r.host.Queue(WindowRig::P(1));
  EXPECT_EQ(r.Next(), -1);
}

TEST(UartWindow, DroppedOverlongPacketLeavesNoTraceInTheAcknowledge) {
  for (const std::uint32_t size : {lumo::kMaxTxPacket + 1, lumo::kClientPacketRoom}) {
    WindowRig r;
    r.Up();
    r.w.Rx(0x08, WindowRig::P(7).data(), 4);  // a target frame to acknowledge
    r.host.Queue(Bytes(size, 0x33));
    EXPECT_EQ(Hex(r.NextFrame()), Hex({0x10, 0x00, 0x01, 0x81, 0x81})) << size << "-byte packet";
    EXPECT_EQ(r.w.Vs(), 0) << "nothing numbered for the dropped packet";
  }
}

}  // namespace
