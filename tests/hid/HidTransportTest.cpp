// The USB HID transport against the simulated target in-process: frames
// out and back, packets dropped without a device, one device at a time,
// refused devices, the device-state posts; and the port server core's
// panel texts with it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "Deadline.h"
#include "HidDevice.h"
#include "HidTestHost.h"
#include "HidTestSupport.h"
#include "HidTransport.h"
#include "PortServerCore.h"
#include "TestNamespace.h"
#include "WorkLoop.h"

namespace {

using namespace std::chrono_literals;
using Bytes = hidtest::Bytes;
using hidtest::Answer;
using hidtest::Packet;
using hidtest::TestHost;

class HidTransportTest : public ::testing::Test {
 protected:
  TempHidDir dir;
  TestHost host;
  std::atomic<std::uint8_t> counter{0};
  HidTransport transport{host, counter};

  bool WaitState(std::size_t n) { return host.states.WaitFor(n); }
  // Publishes the device, forgets what was recorded and opens the transport.
  void StartAndOpen(HidTarget& target, const HidTargetOptions& o) {
    ASSERT_TRUE(target.Start(o));
    host.messages.Take();
    host.states.Take();
    ASSERT_EQ(transport.Open(), Transport::kOpened);
  }
};

TEST_F(HidTransportTest, PacketsCrossTheDeviceAndAnswersComeBack) {
  struct Row {
    const char* legend;
    std::uint16_t in, out;
    std::uint8_t id;
    std::size_t dataBytes;
  } rows[] = {
      {"64-byte reports, no ids", 64, 64, 0, 20},
      {"frame across reports", 64, 64, 0, 300},
      {"input reports longer than 256 bytes, ids", 300, 300, 7, 700},
      {"one frame byte per output report", 16, 1, 0, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.VendorId = 0x0B0E;
    o.ProductId = 0x9330;
    o.UsagePage = 0x000B;
    o.InLength = r.in;
    o.OutLength = r.out;
    o.ReportId = r.id;
    ASSERT_TRUE(target.Start(o));
    host.states.Take();
    ASSERT_EQ(transport.Open(), Transport::kOpened);
    ASSERT_TRUE(WaitState(2));
    EXPECT_EQ(host.states.Take(), (std::vector<std::string>{"not present, active", "present, active"}));
    const Bytes p1 = Packet(0x81, 0x5000, r.dataBytes), p2 = Packet(0x82, 0x6002, 3);
    host.Queue(p1);
    host.Queue(p2);
    transport.TxKick();
    ASSERT_TRUE(host.toClient.WaitFor(2));
    EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{Answer(p1), Answer(p2)}));
    const auto s = target.Snapshot();
    EXPECT_EQ(s.BadReports, 0);
    const std::size_t frameBytes = p1.size() + 4 + p2.size() + 4;
    EXPECT_EQ(std::size_t(s.ReportsIn), (p1.size() + 4 + r.out - 1) / r.out + (p2.size() + 4 + r.out - 1) / r.out)
        << frameBytes;
    transport.Close();
    EXPECT_EQ(host.states.Take(), (std::vector<std::string>{"not present, active", "not present, inactive"}))
        << "closing with a device in use posts the state twice";
  }
  // Frames are numbered across opens; the log shows each frame both ways.
  const auto log = host.dataLog.Take();
  ASSERT_EQ(log.size(), 16u);
  EXPECT_EQ(log[0].substr(0, 11), "TX:10001900");
  EXPECT_EQ(log.back().rfind("RX:", 0), 0u);
  EXPECT_EQ(counter.load(), 8);
}

// Without a device a frame is dropped after its "TX:" line: a device
// plugged in later gets only what is sent from then on, no stale request.
TEST_F(HidTransportTest, WithoutADevicePacketsAreDroppedNotKeptForTheNext) {
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  ASSERT_TRUE(WaitState(1));
  const Bytes stale = Packet(0x81, 0x7004, 4);
  host.Queue(stale);
  transport.TxKick();
  ASSERT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0; })) << "no device: the packet stays in its channel";
  ASSERT_TRUE(host.dataLog.WaitFor(1));
  EXPECT_EQ(host.dataLog.Lines()[0].substr(0, 11), "TX:10000900") << "its frame is logged as sent";
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  ASSERT_TRUE(WaitState(2));
  const Bytes p = Packet(0x81, 0x7006, 4);
  host.Queue(p);
  transport.TxKick();
  ASSERT_TRUE(host.toClient.WaitFor(1));
  EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{Answer(p)}));
  EXPECT_EQ(target.Snapshot().FramesIn, 1) << "the stale frame reached the device";
}

TEST_F(HidTransportTest, OneDeviceAtATime) {
  HidTarget first, second;
  ASSERT_TRUE(first.Start(dir.Device("hid0")));
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  ASSERT_TRUE(WaitState(2));
  ASSERT_TRUE(second.Start(dir.Device("hid1")));
  ASSERT_TRUE(second.WaitUntil([](const HidTarget::Stats& s) { return s.Opens >= 2; }))
      << "the notification looked at the second device and opened it";
  host.Queue(Packet(0x81, 0x5000, 1));
  transport.TxKick();
  ASSERT_TRUE(host.toClient.WaitFor(1));
  EXPECT_EQ(first.Snapshot().FramesIn, 1);
  EXPECT_EQ(second.Snapshot().FramesIn, 0) << "the second device is not used";
  EXPECT_EQ(host.states.Lines().size(), 2u) << "the second device changed nothing";

  // The first goes: not present, and the second is taken only once it is
  // reported again.
  first.Unplug();
  ASSERT_TRUE(WaitState(3));
  EXPECT_EQ(host.states.Lines()[2], "not present, active");
  EXPECT_FALSE(transport.DeviceInUse());
  second.Unplug();
  ASSERT_TRUE(second.Plug());
  ASSERT_TRUE(WaitState(4));
  EXPECT_EQ(host.states.Lines()[3], "present, active");
  host.Queue(Packet(0x81, 0x5000, 1));
  transport.TxKick();
  ASSERT_TRUE(second.WaitUntil([](const HidTarget::Stats& s) { return s.FramesIn == 1; }));
}

// A device not ready for its first opens is used once it lets us in; one
// that never does is given up after its tries with one message line, with
// the reason in the user's words; also one the system names as the
// table's (by its ids, without opening it) that refuses even the first,
// shared look: held by another program, or a permission the user lacks.
TEST_F(HidTransportTest, DeviceIsTriedAgainAndOneGivenUpIsNamedOnce) {
  const std::string held = " could not be opened: it is held by another program; not used until it is plugged in again";
  const std::string denied =
      " could not be opened: Permission denied (a udev rule gives access, see the README); not used until it is "
      "plugged in again or its permissions change";
  struct Row {
    const char* legend;
    std::set<int> refuse;
    int openLimit;
    const char* state;     // the second device-state post
    std::string messages;  // "" for none; else after the path
    bool held = false, denied = false;
    std::uint16_t vendorId = 0x1234, productId = 0x5678, usagePage = 0xFF58;
  } rows[] = {
      {"refused twice: used", {0, 1}, -1, "present, active", ""},
      {"its open refused after the first look: one message", {}, 1, nullptr, held},
      {"held by another program from the start: one message", {}, -1, nullptr, held, true},
      {"permission denied: one message with the way in", {}, -1, nullptr, denied, false, true},
      {"held, of the table by its ids: one message", {}, -1, nullptr, held, true, false, 0x0B0E, 0x9350, 0x000B},
      {"denied, of the table by its ids: one message", {}, -1, nullptr, denied, false, true, 0x0B0E, 0x8120, 0x000B},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.RefuseOpens = r.refuse;
    o.OpenLimit = r.openLimit;
    o.Held = r.held;
    o.Denied = r.denied;
    o.VendorId = r.vendorId;
    o.ProductId = r.productId;
    o.UsagePage = r.usagePage;
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(target, o));
    if (r.state) {
      ASSERT_TRUE(WaitState(2));
      EXPECT_EQ(host.states.Lines()[1], r.state);
    } else {
      ASSERT_TRUE(host.messages.WaitFor(1));
    }
    transport.Close();
    const auto m = host.messages.Take();
    if (!r.messages.empty()) {
      EXPECT_EQ(m, (std::vector<std::string>{"USB HID device " + target.Path() + r.messages}));
      EXPECT_EQ(host.states.Take(), (std::vector<std::string>{"not present, active", "not present, inactive"}));
    } else {
      EXPECT_EQ(m, std::vector<std::string>{});
    }
  }
}

// A node the user may not open whose ids the system gives as none of the
// table's (a keyboard, a mouse) gets no message line. The table's device
// plugged in after its last try is taken after that try was done with.
TEST_F(HidTransportTest, NodeNotOfTheTableThatCannotBeOpenedIsNotNamed) {
  const int tries = int(plat::HidOpenRetryPausesMs().size()) + 1;
  struct Row {
    const char* legend;
    bool held, denied;
    std::uint16_t vendorId, productId, usagePage;
  } rows[] = {
      {"a keyboard, held", true, false, 0x046D, 0xC31C, 0x0001},
      {"a keyboard, denied", false, true, 0x046D, 0xC31C, 0x0001},
      {"the table's vendor, another product", false, true, 0x0B0E, 0x1111, 0x000B},
      {"a table product on another usage page", true, false, 0x0B0E, 0x9300, 0x0001},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget other, wanted;
    auto o = dir.Device("hid0");
    o.Held = r.held;
    o.Denied = r.denied;
    o.VendorId = r.vendorId;
    o.ProductId = r.productId;
    o.UsagePage = r.usagePage;
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(other, o));
    ASSERT_TRUE(other.WaitUntil([&](const HidTarget::Stats& s) { return s.Refused >= tries; }));
    ASSERT_TRUE(wanted.Start(dir.Device("hid1")));
    ASSERT_TRUE(WaitState(2));
    EXPECT_EQ(host.states.Lines()[1], "present, active");
    transport.Close();
    EXPECT_EQ(host.messages.Take(), std::vector<std::string>{});
    EXPECT_EQ(other.Snapshot().Refused, tries);
  }
}

// A device pulled out in the middle of sending a frame: the next device's
// first frame is read from its own start.
TEST_F(HidTransportTest, HalfAFrameFromAGoneDeviceSpoilsNothing) {
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  ASSERT_TRUE(WaitState(2));
  // One report: a whole frame, then the start of a frame of Length 128.
  Bytes report = {0x10, 0x00, 0x05, 0x00, 0x81, 0x05, 0x34, 0x12, 0x10, 0x00, 0x80, 0x00, 0x81, 0x05};
  report.resize(64, 0x33);
  target.SendReports({report});
  ASSERT_TRUE(host.toClient.WaitFor(1)) << "the report was read";
  EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{"81:81053412"}));
  target.Unplug();
  ASSERT_TRUE(WaitState(3));
  ASSERT_TRUE(target.Plug());
  ASSERT_TRUE(WaitState(4));
  const Bytes p = Packet(0x81, 0x5000, 8);
  host.Queue(p);
  transport.TxKick();
  ASSERT_TRUE(host.toClient.WaitFor(1));
  EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{Answer(p)}));
}

// A side whose reports hold no frame byte is not used; the other side is.
// A device with neither is refused once.
TEST_F(HidTransportTest, ReportsThatCannotCarryFramesShutOnlyTheirSide) {
  struct Row {
    const char* legend;
    std::uint16_t in, out;
    const char* message;
    bool sends, receives;
  } rows[] = {
      {"no output report", 64, 0, " partly used: its output reports cannot carry frames (input 65, output 0 bytes)",
       false, true},
      {"no input report", 0, 64, " partly used: its input reports cannot carry frames (input 0, output 65 bytes)",
       true, false},
      {"neither", 0, 0, " not used: its reports cannot carry frames (input 0, output 0 bytes)", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.InLength = r.in;
    o.OutLength = r.out;
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(target, o));
    ASSERT_TRUE(host.messages.WaitFor(1));
    EXPECT_EQ(host.messages.Take(), (std::vector<std::string>{"USB HID device " + target.Path() + r.message}));
    EXPECT_TRUE(transport.DeviceInUse()) << "it stays the device in use, so it is not tried again";
    EXPECT_EQ(transport.DeviceOpen(), r.sends || r.receives);
    if (r.receives) {
      target.SendFrame({0x81, 0x05, 0x34, 0x12});
      ASSERT_TRUE(host.toClient.WaitFor(1)) << "frames from the device still arrive";
      EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{"81:81053412"}));
    }
    host.Queue(Packet(0x81, 0x5000, 1));
    transport.TxKick();
    if (r.sends) {
      ASSERT_TRUE(target.WaitUntil([](const HidTarget::Stats& s) { return s.FramesIn == 1; }));
      EXPECT_EQ(host.Pending(), 0u);
    } else {
      // No side to send on: the frame is dropped, as without a device, and
      // never waits for a device that can take it.
      ASSERT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0; }));
      const std::uint64_t passes = transport.TxPasses();
      transport.TxKick();
      ASSERT_TRUE(qhtest::waitUntil([&] { return transport.TxPasses() > passes; }));
      EXPECT_EQ(target.Snapshot().ReportsIn, 0);
    }
    target.Unplug();
    ASSERT_TRUE(host.states.WaitFor(r.sends || r.receives ? 3 : 2));
    EXPECT_FALSE(transport.DeviceInUse());
    transport.Close();
    host.Clear();
  }
}

using hidtest::PanelView;

TEST(HidCore, PanelTextsFollowTheDevice) {
  TempHidDir dir;
  qhtest::TestNamespace ns{"hidcore"};
  PanelView view;
  {
    PortServerCore core(view, view);
    core.SetTransportFactory(VORN_TL_USB_HID,
                             [](TransportHost& host, PortServerSettings&) { return MakeHidTransport(host); });
    view.loop.Run([&] { core.StartUp(ParseCommandLine({"-i", "-lnone", "-nHidCore" + std::to_string(getpid())})); });
    view.panel1.Take();  // what the transport of the start-up wrote there
    int r = -1;
    view.loop.Run([&] { r = core.ClientSetTransportLayer(VORN_TL_USB_HID, VornTlParametersType{}); });
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(view.panel1.WaitFor(1));
    HidTarget target;
    ASSERT_TRUE(target.Start(dir.Device("hid0")));
    ASSERT_TRUE(view.panel1.WaitFor(2));
    target.Unplug();
    ASSERT_TRUE(view.panel1.WaitFor(3));
    view.loop.Run([&] { core.StopTransportLayer(); });
    ASSERT_TRUE(view.panel1.WaitFor(4));
    EXPECT_EQ(view.panel1.Take(), (std::vector<std::string>{"USB Device not present", "USB Device present",
                                                            "USB Device not present", "(empty)"}));
    view.loop.Run([&] { core.Shutdown(); });
  }
}

}  // namespace
