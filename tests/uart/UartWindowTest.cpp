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

}  // namespace
