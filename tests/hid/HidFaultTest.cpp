// The USB HID transport under faults, against the simulated target
// in-process: a wedged device, a write answer lost or late, a device
// killed or pulled mid-stream, input
// reports of a wrong length, devices with several collections, and the
// server stopped while a client floods the transport.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "ClientWait.h"
#include "Corvane.h"
#include "Deadline.h"
#include "HidDevice.h"
#include "HidTestHost.h"
#include "HidTransport.h"
#include "TestNamespace.h"

namespace {

using namespace std::chrono_literals;
using hidtest::Answer;
using hidtest::Bytes;
using hidtest::Packet;
using hidtest::TestHost;

// While it lives, failed reads and writes pause for 20 ms instead of 2 s,
// and a write waits 200 ms instead of 5 s for the device's answer (an
// answer that comes later under load is thrown away or, from an older
// device, taken in order: no report is written twice either way).
struct ShortFailureWaits {
  ShortFailureWaits() {
    plat::HidSetFailurePauseMs(20);
    plat::HidSetAnswerLimitMs(200);
  }
  ~ShortFailureWaits() {
    plat::HidSetFailurePauseMs(2000);
    plat::HidSetAnswerLimitMs(5000);
  }
};

// Packet `n` of a stream: its number in the data, so no two are alike;
// every seventh is long enough to need three 64-byte reports.
Bytes Numbered(int n) {
  Bytes p = Packet(0x81, 0x5000, n % 7 == 0 ? 150 : 0);
  for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(n >> (8 * i)));
  return p;
}

class HidFaultTest : public ::testing::Test {
 protected:
  TempHidDir dir;
  TestHost host;
  std::atomic<std::uint8_t> counter{0};

  // Queues `n` numbered packets; their answers, sorted.
  std::vector<std::string> QueueStream(int n) {
    std::vector<std::string> answers;
    for (int i = 0; i < n; ++i) {
      const Bytes p = Numbered(i);
      host.Queue(p);
      answers.push_back(Answer(p));
    }
    std::sort(answers.begin(), answers.end());
    return answers;
  }
  // Every answer came once: none missing, none twice.
  void ExpectEachOnce(std::vector<std::string> expected, HidTransport& transport) {
    ASSERT_TRUE(host.toClient.WaitFor(expected.size(), 120s)) << host.toClient.Lines().size() << " answers";
    ASSERT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0 && transport.FramesHeld() == 0; }));
    auto got = host.toClient.Take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "answers missing or repeated";
  }
};

// A wedged device refuses every report: each is dropped after the pause,
// never written again, while the transport still holds only a few frames
// and the rest waits with the client. Once the device works again, fresh
// packets are answered once each.
TEST_F(HidFaultTest, WedgedDeviceHasEveryReportDroppedOnceAndLaterWorks) {
  ShortFailureWaits waits;
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  target.Wedge(true);
  constexpr int kPackets = 40;
  std::size_t reports = 0;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes p = Numbered(i);
    host.Queue(p);
    reports += hidlumo::ReportCount(p.size() + hidlumo::kHeaderSize, 65);
  }
  HidTransport transport(host, counter);
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  transport.TxKick();
  ASSERT_TRUE(target.WaitUntil([](const HidTarget::Stats& s) { return s.WritesRefused >= 3; }));
  const int opens = target.Snapshot().Opens;
  EXPECT_LE(transport.FramesHeld(), HidTransport::kMaxFrames);
  EXPECT_LE(plat::HidReportsAlive(), 3 * HidTransport::kMaxFrames) << "reports waiting in the server are bounded";
  ASSERT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0 && transport.FramesHeld() == 0; }, 60s))
      << host.Pending() << " packets still wait, " << transport.FramesHeld() << " frames held";
  EXPECT_EQ(std::size_t(target.Snapshot().WritesRefused), reports) << "a refused report was written again";
  EXPECT_TRUE(host.toClient.Lines().empty());
  EXPECT_EQ(target.Snapshot().Opens, opens) << "the device was closed and opened again";
  target.Wedge(false);
  const auto expected = QueueStream(100);
  transport.TxKick();
  ExpectEachOnce(expected, transport);
  EXPECT_EQ(target.Snapshot().FramesIn, 100);
  EXPECT_EQ(std::size_t(target.Snapshot().WritesRefused), reports);
  transport.Close();
}

// A write whose answer the device loses, or sends too late: the write ends
// when the answer wait is over, its report is dropped (the device has it
// already: written again, a command would be carried out twice), and
// traffic goes on. Each packet reaches the device once and is answered once.
TEST_F(HidFaultTest, WriteAnswerLostOrLateCostsOneWaitAndTheReportGoesOnce) {
  ShortFailureWaits waits;
  struct Row {
    const char* legend;
    bool late;      // else lost
    bool numbered;  // else an older device, answering in order
  } rows[] = {{"answer lost", false, true},
              {"answer late", true, true},
              {"answer lost by an older device", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.NumberedWrites = r.numbered;
    ASSERT_TRUE(target.Start(o));
    HidTransport transport(host, counter);
    ASSERT_EQ(transport.Open(), Transport::kOpened);
    ASSERT_TRUE(qhtest::waitUntil([&] { return transport.DeviceOpen(); }));
    if (r.late) target.HoldWriteAnswers(true);
    else target.LoseWriteAnswers(1);
    const Bytes first = Numbered(1000);
    host.Queue(first);
    transport.TxKick();
    // The device has the report; the frame goes once the write is over.
    ASSERT_TRUE(target.WaitUntil([](const HidTarget::Stats& s) { return s.FramesIn == 1; }));
    ASSERT_TRUE(qhtest::waitUntil([&] { return transport.FramesHeld() == 0; }));
    if (r.late) target.HoldWriteAnswers(false);
    auto expected = QueueStream(50);
    expected.push_back(Answer(first));
    std::sort(expected.begin(), expected.end());
    transport.TxKick();
    ExpectEachOnce(expected, transport);
    EXPECT_EQ(target.Snapshot().FramesIn, 51) << "a frame reached the device twice";
    transport.Close();
    host.Clear();
  }
}

// A wedged device that goes: the frames held for it are dropped, and so is
// what clients send meanwhile; nothing waits for a device plugged in later.
TEST_F(HidFaultTest, WedgedDeviceThatGoesTakesItsFramesWithIt) {
  ShortFailureWaits waits;
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  target.Wedge(true);
  QueueStream(20);
  HidTransport transport(host, counter);
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  transport.TxKick();
  ASSERT_TRUE(target.WaitUntil([](const HidTarget::Stats& s) { return s.WritesRefused >= 3; }));
  target.Unplug();
  ASSERT_TRUE(qhtest::waitUntil([&] { return !transport.DeviceInUse(); }));
  host.Queue(Numbered(1000));
  transport.TxKick();
  EXPECT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0 && transport.FramesHeld() == 0; }, 60s))
      << host.Pending() << " packets still wait, " << transport.FramesHeld() << " frames held";
  transport.Close();
}

// A device pulled out mid-stream takes with it the frames held for it and
// the packets waiting behind them: the device plugged in next gets only
// what is sent from then on. One killed and started again over its node
// is gone and back at once: what it held is dropped or goes to the new
// start, never twice and never later than a new packet.
TEST_F(HidFaultTest, DeviceKilledOrPulledMidStreamLeavesNoStaleFrameForTheNext) {
  struct Row {
    const char* legend;
    bool kill;  // else unplugged as udev removes a node
  } rows[] = {{"killed and started again over its node", true}, {"removed and plugged again", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    ASSERT_TRUE(target.Start(dir.Device("hid0")));
    HidTransport transport(host, counter);
    ASSERT_EQ(transport.Open(), Transport::kOpened);
    std::vector<std::string> answers;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(qhtest::waitUntil([&] { return transport.DeviceOpen(); }));
      for (int i = 0; i < 2000; ++i) host.Queue(Numbered(round * 2000 + i));
      transport.TxKick();
      ASSERT_TRUE(host.toClient.WaitFor(50)) << "mid-stream";
      const auto settled = [&] { return host.Pending() == 0 && transport.FramesHeld() == 0; };
      int framesBefore = -1;
      if (r.kill) {
        target.Kill();
      } else {
        target.Unplug();
        ASSERT_TRUE(qhtest::waitUntil([&] { return !transport.DeviceInUse() && settled(); }))
            << host.Pending() << " packets still wait, " << transport.FramesHeld() << " frames held";
        framesBefore = target.Snapshot().FramesIn;
      }
      ASSERT_TRUE(target.Plug());
      ASSERT_TRUE(qhtest::waitUntil([&] { return transport.DeviceOpen() && settled(); }));
      const Bytes fresh = Numbered(100000 + round);
      host.Queue(fresh);
      transport.TxKick();
      ASSERT_TRUE(qhtest::waitUntil([&] {
        const auto got = host.toClient.Lines();
        return std::find(got.begin(), got.end(), Answer(fresh)) != got.end();
      }));
      const auto got = host.toClient.Take();
      EXPECT_EQ(got.back(), Answer(fresh)) << "an old frame came after a new one";
      answers.insert(answers.end(), got.begin(), got.end());
      if (framesBefore >= 0) {
        EXPECT_EQ(target.Snapshot().FramesIn, framesBefore + 1) << "a stale frame reached the device";
      }
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(std::adjacent_find(answers.begin(), answers.end()), answers.end()) << "a frame reached a device twice";
    transport.Close();
    host.Clear();
  }
}

// A report longer than the device declares, or an empty one on a device
// with report ids, is dropped without a line (a device sending nothing else
// would fill the log), and the next frame comes at once: only a real I/O
// error pauses the reader (for 2 s).
TEST_F(HidFaultTest, ReportOfAWrongLengthIsDroppedAndReadingGoesOn) {
  struct Row {
    const char* legend;
    std::uint8_t reportId;
    Bytes bad;
  } rows[] = {
      {"65 bytes on a 64-byte device", 0, Bytes(65, 0x10)},
      {"empty on a device with ids", 3, Bytes{}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.ReportId = r.reportId;
    ASSERT_TRUE(target.Start(o));
    HidTransport transport(host, counter);
    host.states.Take();
    ASSERT_EQ(transport.Open(), Transport::kOpened);
    ASSERT_TRUE(host.states.WaitFor(2));
    const auto start = std::chrono::steady_clock::now();
    target.SendReports(std::vector<Bytes>(200, r.bad));
    target.SendFrame({0x81, 0x05, 0x34, 0x12});
    ASSERT_TRUE(host.toClient.WaitFor(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the bad reports cost no pause";
    EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{"81:81053412"}));
    // The good frame came after them: every bad report has been dealt with.
    EXPECT_TRUE(host.messages.Lines().empty()) << "a device sending bad reports writes a line for each";
    transport.Close();
  }
}

// A device that floods the server with reports of a wrong length while a
// program exchanges packets with it: answers under way are delayed, but
// the link never stops. Once the floods are over, every frame held has
// been taken and fresh packets are answered.
TEST_F(HidFaultTest, FloodOfWrongLengthReportsWhilePacketsFlowLeavesTheLinkWorking) {
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  HidTransport transport(host, counter);
  host.states.Take();
  ASSERT_EQ(transport.Open(), Transport::kOpened);
  ASSERT_TRUE(host.states.WaitFor(2));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // A few packets always wait, so that writes and their answers are under
    // way whenever a flood comes.
    for (int n = 0; !stop; ++n) {
      if (host.Pending() < 4) host.Queue(Numbered(n));
      transport.TxKick();
      std::this_thread::yield();
    }
  });
  const Bytes bad(65, 0x10);
  for (int flood = 0; flood < 5; ++flood) {
    const int frames = target.Snapshot().FramesIn;
    // Packets reach the device between the floods.
    EXPECT_TRUE(target.WaitUntil([&](const HidTarget::Stats& s) { return s.FramesIn > frames + 20; }))
        << "flood " << flood;
    target.SendReports(std::vector<Bytes>(200000, bad));
  }
  stop = true;
  sender.join();
  ASSERT_TRUE(qhtest::waitUntil([&] { return host.Pending() == 0 && transport.FramesHeld() == 0; }, 60s))
      << host.Pending() << " packets still wait, " << transport.FramesHeld() << " frames held";
  // The device loses no answer (only bad reports find the socket full), so
  // the last ones are in before the fresh stream is counted.
  ASSERT_TRUE(qhtest::waitUntil(
      [&] { return host.toClient.Lines().size() == std::size_t(target.Snapshot().Answers); }, 60s))
      << host.toClient.Lines().size() << " answers of " << target.Snapshot().Answers;
  host.toClient.Take();
  const auto expected = QueueStream(100);
  transport.TxKick();
  ExpectEachOnce(expected, transport);
  transport.Close();
}

// Descriptors of two devices the layer once misread.
const Bytes kKeyboardThenVendor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
    0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,  // keyboard, report 1
    0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x3F, 0x81, 0x02, 0x09, 0x03, 0x95, 0x3F, 0x91, 0x02, 0xC0};  // vendor page, report 2
const Bytes kFlagsThenData = {
    0x06, 0x58, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x04, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
    0x95, 0x08, 0x91, 0x02,  // output report 1: eight 1-bit flags
    0x85, 0x02, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02, 0x09, 0x03, 0x95,
    0x3F, 0x91, 0x02, 0xC0};  // report 2: 63 data bytes each way

TEST_F(HidFaultTest, DeviceWithSeveralCollectionsOrReportsUsesTheVendorData) {
  struct Row {
    const char* legend;
    const Bytes& descriptor;
  } rows[] = {{"keyboard collection before the vendor one", kKeyboardThenVendor},
              {"flags report before the data report", kFlagsThenData}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    HidTarget target;
    auto o = dir.Device("hid0");
    o.Descriptor = r.descriptor;
    o.ReportId = 2;
    o.InLength = o.OutLength = 63;
    ASSERT_TRUE(target.Start(o));
    HidTransport transport(host, counter);
    host.states.Take();
    ASSERT_EQ(transport.Open(), Transport::kOpened);
    ASSERT_TRUE(host.states.WaitFor(2)) << "the device is used";
    // A keyboard report of the other collection is passed over quietly.
    target.SendReports({{0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}});
    const Bytes p = Packet(0x81, 0x5000, 100);
    host.Queue(p);
    transport.TxKick();
    ASSERT_TRUE(host.toClient.WaitFor(1));
    EXPECT_EQ(host.toClient.Take(), (std::vector<std::string>{Answer(p)}));
    const auto s = target.Snapshot();
    EXPECT_EQ(s.BadReports, 0) << "frames go in report 2 of 64 bytes";
    EXPECT_EQ(s.ReportsIn, 2);
    EXPECT_TRUE(host.messages.Take().empty());
    transport.Close();
  }
}

// The server stopped from the main thread while a client floods the HID
// transport: the stop waits for the server thread, which must never wait
// for the stop's lock in turn.
TEST(HidCoreFaults, ServerStopsWhileAClientFloodsTheTransport) {
  TempHidDir dir;
  qhtest::TestNamespace ns{"hidflood"};
  hidtest::PanelView view;
  HidTarget target;
  ASSERT_TRUE(target.Start(dir.Device("hid0")));
  const std::string name = "HidFlood" + std::to_string(getpid());
  PortServerCore core(view, view);
  core.SetTransportFactory(VORN_TL_USB_HID,
                           [](TransportHost& host, PortServerSettings&) { return MakeHidTransport(host); });
  view.loop.Run([&] { core.StartUp(ParseCommandLine({"-i", "-lnone", "-n" + name})); });
  int r = -1;
  view.loop.Run([&] { r = core.ClientSetTransportLayer(VORN_TL_USB_HID, VornTlParametersType{}); });
  ASSERT_EQ(r, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      bool running = false;
      view.loop.Run([&] { running = core.ToggleServer(name); });
      ASSERT_TRUE(running);
    }
    VornErrorType err = VORN_ERROR_SUCCESS;
    VornClientType* client = VornConnectLocal(&err, name.c_str(), 0x81);
    ASSERT_NE(client, nullptr) << err;
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
      auto m = std::make_unique<VornLumoMessageType>();
      m->ProgramId = 0x81;
      m->TaskId = 1;
      m->Message.Message = 0x5000;
      while (!stop) {
        qhtest::freeSpaceEvent(client).reset();
        const VornErrorType e = VornSendPacketToServer(client, m.get(), 8);
        if (e == VORN_ERROR_NO_DATA) qhtest::freeSpaceEvent(client).wait(100);
        else if (e != VORN_ERROR_SUCCESS) break;
      }
    });
    const int before = target.Snapshot().FramesIn;
    const bool flowing =
        target.WaitUntil([&](const HidTarget::Stats& s) { return s.FramesIn >= before + 200; });
    std::promise<bool> stopped;
    auto done = stopped.get_future();
    view.loop.Post([&] { stopped.set_value(core.ToggleServer(name)); });
    if (done.wait_for(30s) != std::future_status::ready) {
      // Both threads are stuck for good: nothing could end them cleanly.
      std::fprintf(stderr, "the server stop hung while the client flooded the HID transport\n");
      std::fflush(stderr);
      _exit(1);
    }
    EXPECT_FALSE(done.get());
    stop = true;
    flooder.join();
    VornDisconnect(client);
    ASSERT_TRUE(flowing) << "the client's packets reached the device";
  }
  view.loop.Run([&] { core.Shutdown(); });
  // What the shutdown posted runs while the core still exists.
  view.loop.Run([] {});
}

}  // namespace
