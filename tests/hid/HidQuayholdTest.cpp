// The real Quayhold program with the USB HID transport and the hid_target
// program: a client's packets cross the port server and the simulated HID
// device, the answers come back, and the device can be pulled out in the
// middle of the traffic and plugged in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "TestNamespace.h"

namespace {

using qhtest::ChildProcess;

std::unique_ptr<VornLumoMessageType> Message(std::uint16_t primitive, std::size_t dataBytes) {
  auto m = std::make_unique<VornLumoMessageType>();
  m->ProgramId = 0x81;
  m->TaskId = 5;
  m->Message.Message = primitive;
  for (std::size_t i = 0; i < dataBytes; ++i) m->Message.Data[2 + i] = std::uint8_t(i * 3 + primitive);
  return m;
}

// Sends a packet of `dataBytes` bytes after the primitive.
bool Send(VornClientType* c, std::uint16_t primitive, std::size_t dataBytes) {
  return qhtest::sendPacket(c, *Message(primitive, dataBytes), std::uint32_t(4 + dataBytes),
                            qhtest::after(qhtest::kWaitLimit)) == VORN_ERROR_SUCCESS;
}

std::string Hex(const std::vector<std::uint8_t>& v) {
  std::string s;
  char x[4];
  for (std::uint8_t b : v) {
    std::snprintf(x, sizeof x, "%02X", b);
    s += x;
  }
  return s;
}

// Takes packets until the answer to `primitive` (primitive + 1, same data)
// comes; answers to packets sent before it may come first or not at all
// (their primitives go to `before`). Meanwhile it hands over what it sent
// but could not commit yet (the server still read the other buffer), as a
// client does when the server frees one.
::testing::AssertionResult AnswerArrives(VornClientType* c, std::uint16_t primitive, std::size_t dataBytes,
                                         std::vector<std::uint16_t>* before = nullptr) {
  auto want = Message(primitive, dataBytes);
  want->Message.Message = std::uint16_t(primitive + 1);
  const auto* w = reinterpret_cast<const std::uint8_t*>(want.get());
  const std::vector<std::uint8_t> expected(w, w + 4 + dataBytes);
  auto m = std::make_unique<VornLumoMessageType>();
  plat::Event* events[] = {&qhtest::dataInEvent(c), &qhtest::freeSpaceEvent(c)};
  const auto deadline = qhtest::after(qhtest::kWaitLimit);
  for (;;) {
    for (plat::Event* e : events) e->reset();  // before the calls: a later hand-over sets them again
    VornSendPendingPacketsToServer(c);
    std::uint32_t size = 0;
    const VornErrorType e = VornGetPacketFromServer(c, m.get(), &size);
    if (e == VORN_ERROR_SUCCESS) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(m.get());
      const std::vector<std::uint8_t> got(b, b + size);
      if (got == expected) return ::testing::AssertionSuccess();
      if (got.size() >= 4 && got[2] == expected[2] && got[3] == expected[3])
        return ::testing::AssertionFailure() << "answer to " << primitive << " came with other bytes: " << Hex(got)
                                             << " instead of " << Hex(expected);
      if (before && got.size() >= 4) before->push_back(std::uint16_t(got[2] | got[3] << 8));
      continue;
    }
    if (e != VORN_ERROR_NO_DATA) return ::testing::AssertionFailure() << "error " << e;
    if (plat::waitAny(events, qhtest::msLeft(deadline)) < 0)
      return ::testing::AssertionFailure() << "no answer to " << primitive;
  }
}

// Reads the server's output (its debug traces) until `line` comes.
bool TraceSeen(ChildProcess& server, const std::string& line) {
  const auto deadline = qhtest::after(qhtest::kWaitLimit);
  for (;;) {
    const std::string l = server.readLine(deadline);
    if (l == line) return true;
    if (l.empty() && qhtest::Clock::now() >= deadline) return false;
  }
}

class HidQuayhold : public ::testing::Test {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"hidsys"};
  ScratchDir dir, hidDir;
  const std::string name = "QhHid" + std::to_string(getpid());
  ChildProcess target, server;
  VornClientType* c = nullptr;

  ~HidQuayhold() override {
    if (c) VornDisconnect(c);
  }

  // The simulated device program, started afresh over its node.
  void StartTarget() {
    ASSERT_TRUE(target.start({HID_TARGET_BIN, "--dir", hidDir.path(), "--vid", "0x0B0E", "--pid", "0x8120",
                              "--usage-page", "0x000B", "--in", "64", "--out", "64"},
                             {.cwd = dir.path()}));
    ASSERT_EQ(target.readLine(), "READY " + hidDir.path() + "/hid0");
  }

  // Quayhold with its traces and its data log, a client, and the HID
  // transport in use.
  void StartServerAndClient() {
    setenv("QUAYHOLD_HID_DIR", hidDir.path().c_str(), 1);
    setenv("QUAYHOLD_TRACE", "1", 1);  // the test follows the server's traces
    const bool started =
        server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-ldata"},
                     {.cwd = dir.path(), .captureOutput = true, .captureErrors = true, .stopSignal = SIGTERM});
    unsetenv("QUAYHOLD_HID_DIR");
    unsetenv("QUAYHOLD_TRACE");
    ASSERT_TRUE(started);
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
    VornErrorType err;
    c = VornConnectLocal(&err, name.c_str(), 0x81);
    ASSERT_NE(c, nullptr);
    VornTlParametersType p{};
    ASSERT_EQ(VornSetTransportLayer(c, VORN_TL_USB_HID, &p), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(TraceSeen(server, "USB HID: using " + hidDir.path() + "/hid0")) << "the device was not taken";
  }
};

TEST_F(HidQuayhold, ClientReachesTheHidTargetAcrossUnplugAndReplug) {
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  VornTlParametersType p{};
  VornTlIdType id = 0;
  ASSERT_EQ(VornGetTransportLayer(c, &id, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_USB_HID));

  // Short and long packets (a long one spans many reports both ways).
  for (const auto& [primitive, bytes] : {std::pair{0x5000, 1}, std::pair{0x6002, 600}, std::pair{0x7004, 60}}) {
    ASSERT_TRUE(Send(c, std::uint16_t(primitive), std::size_t(bytes)));
    ASSERT_TRUE(AnswerArrives(c, std::uint16_t(primitive), std::size_t(bytes)));
  }
  // The target speaks first: a packet of its own reaches the client.
  ASSERT_TRUE(target.writeLine("send 81 05 34 12 AA BB"));
  ASSERT_EQ(target.readLine(), "OK send 81 05 34 12 AA BB");
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(qhtest::receivePacket(c, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x81, 0x05, 0x34, 0x12, 0xAA, 0xBB}));

  // On failure: what the target counted and what the server traced.
  const auto diagnose = [&] {
    target.writeLine("stats");
    return target.readLine() + "\n" + server.readAll(qhtest::after(std::chrono::seconds(1)));
  };
  // Pulled out in the middle of traffic: what was under way may be lost,
  // what is sent while it is out is dropped (no stale request for the next
  // device), and after the plug all flows again.
  for (std::uint16_t primitive = 0x1000; primitive < 0x1010; primitive += 2) ASSERT_TRUE(Send(c, primitive, 200));
  ASSERT_TRUE(target.writeLine("unplug"));
  ASSERT_EQ(target.readLine(), "OK unplug");
  // Sent once the server has let go of the device (its debug output says so).
  ASSERT_TRUE(TraceSeen(server, "USB HID: stopped using " + hidDir.path() + "/hid0"));
  ASSERT_TRUE(Send(c, 0x2000, 100));
  // Plugged only once the server has taken it: its frame's "TX:" line is in
  // the data log.
  // The packet may wait in the client's second buffer until the server gives
  // its first one back, which the drain after the unplug does: a client
  // hands it over on its free-space event, as a sending program does.
  ASSERT_TRUE(qhtest::waitUntil([&] {
    VornSendPendingPacketsToServer(c);
    return dir.Read(name + "_log.txt").find("81.05.00.20.") != std::string::npos;
  }))
      << dir.Read(name + "_log.txt") << "\n" << diagnose();
  ASSERT_TRUE(target.writeLine("plug"));
  ASSERT_EQ(target.readLine(), "OK plug");
  ASSERT_TRUE(TraceSeen(server, "USB HID: using " + hidDir.path() + "/hid0"));
  std::vector<std::uint16_t> before;
  ASSERT_TRUE(Send(c, 0x3000, 10));
  ASSERT_TRUE(AnswerArrives(c, 0x3000, 10, &before)) << diagnose();
  EXPECT_EQ(std::count(before.begin(), before.end(), 0x2001), 0) << "the packet sent while the device was out";

  VornDisconnect(c);
  c = nullptr;
  server.stop();
  target.closeStdin();
  const std::string stats = target.readAll();
  EXPECT_NE(stats.find("STATS"), std::string::npos) << stats;
  EXPECT_NE(stats.find("bad=0"), std::string::npos) << stats;
  EXPECT_EQ(target.waitExit(), 0);
}

// The device loses its answer to one write (as a relay between the server
// and a device may): the server waits for it no longer than the kernel
// would for a USB output report (5 s), pauses 2 s as after any failed
// write, drops the report (which the device has: written again, the
// command would be carried out twice and its answer come twice) and goes
// on with the next.
TEST_F(HidQuayhold, WriteAnswerLostCostsOneWaitAndThePacketReachesTheDeviceOnce) {
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  ASSERT_TRUE(target.writeLine("lose 1"));
  ASSERT_EQ(target.readLine(), "OK lose 1");
  ASSERT_TRUE(Send(c, 0x5000, 1));
  ASSERT_TRUE(AnswerArrives(c, 0x5000, 1));
  // Written once the first write is over.
  ASSERT_TRUE(Send(c, 0x5100, 1));
  std::vector<std::uint16_t> before;
  ASSERT_TRUE(AnswerArrives(c, 0x5100, 1, &before));
  EXPECT_EQ(before, std::vector<std::uint16_t>{}) << "the first packet was answered twice";
  target.writeLine("stats");
  const std::string stats = target.readLine();
  EXPECT_NE(stats.find(" frames=2 "), std::string::npos) << "each packet reaches the device once: " << stats;
  EXPECT_NE(stats.find(" lost=1"), std::string::npos) << stats;
}

// A device sending input reports of a wrong length, thousands of them: each
// is dropped without a line, so the message log stays small, and a good
// frame after them still arrives.
TEST_F(HidQuayhold, BadReportsKeepTheMessageLogSmall) {
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  const std::string log = dir.path() + "/" + name + "_msg.txt";
  const std::uintmax_t before = std::filesystem::file_size(log);
  ASSERT_TRUE(target.writeLine("bad 20000"));
  ASSERT_EQ(target.readLine(), "OK bad 20000");
  // Then the server stopped while more come, so the device's socket is
  // full when the packet follows them: the packet waits there for room.
  server.signal(SIGSTOP);
  struct Resume {
    ChildProcess& p;
    ~Resume() { p.signal(SIGCONT); }
  } resume{server};
  ASSERT_TRUE(target.writeLine("bad 2000"));
  ASSERT_EQ(target.readLine(), "OK bad 2000");
  ASSERT_TRUE(target.writeLine("send 81 05 34 12"));
  ASSERT_EQ(target.readLine(), "OK send 81 05 34 12");
  server.signal(SIGCONT);
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(qhtest::receivePacket(c, got));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x81, 0x05, 0x34, 0x12}));
  VornDisconnect(c);
  c = nullptr;
  server.stop();
  // The lines of the stop itself, nothing for the reports.
  EXPECT_LT(std::filesystem::file_size(log) - before, 1024u) << dir.Read(name + "_msg.txt");
  EXPECT_EQ(dir.Read(name + "_msg.txt").find("wrong length"), std::string::npos);
}

// Floods of input reports of a wrong length while a program streams
// packets to the device: answers under way are delayed, but the server
// never stops writing to the device; once the floods are over, every
// round trip comes back.
TEST_F(HidQuayhold, FloodsOfBadReportsWhilePacketsFlowLeaveTheLinkWorking) {
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  constexpr int kFloods = 5;
  std::atomic<bool> floodsOver{false};
  std::string floodFailure;
  std::thread floods([&] {
    for (int i = 0; i < kFloods && floodFailure.empty(); ++i) {
      if (!target.writeLine("bad 200000") || target.readLine() != "OK bad 200000") floodFailure = "flood refused";
    }
    floodsOver = true;
  });
  auto m = Message(0x4000, 20);
  auto in = std::make_unique<VornLumoMessageType>();
  plat::Event* events[] = {&qhtest::dataInEvent(c), &qhtest::freeSpaceEvent(c)};
  int sent = 0;
  while (!floodsOver) {
    for (plat::Event* e : events) e->reset();
    VornSendPendingPacketsToServer(c);
    if (VornSendPacketToServer(c, m.get(), 24) == VORN_ERROR_SUCCESS) ++sent;
    std::uint32_t size = 0;
    while (VornGetPacketFromServer(c, in.get(), &size) == VORN_ERROR_SUCCESS) {
    }
    plat::waitAny(events, 50);
  }
  floods.join();
  ASSERT_EQ(floodFailure, "");
  EXPECT_GT(sent, 0);
  for (std::uint16_t i = 0; i < 100; ++i) {
    const std::uint16_t primitive = std::uint16_t(0x6000 + 2 * i);
    ASSERT_TRUE(Send(c, primitive, 20));
    ASSERT_TRUE(AnswerArrives(c, primitive, 20)) << "round trip " << i << " after the floods";
  }
}

// The device program killed and started again over its node, again and
// again: the server takes the new device each time. A packet sent while the
// device was dead goes with it (the server notices only when the new one
// comes); the next one reaches the new device.
TEST_F(HidQuayhold, DeviceProgramKilledAndStartedAgainIsUsedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  for (std::uint16_t round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint16_t primitive = std::uint16_t(0x5000 + 0x10 * round);
    ASSERT_TRUE(Send(c, primitive, 20));
    ASSERT_TRUE(AnswerArrives(c, primitive, 20));
    target.kill9();
    ASSERT_TRUE(Send(c, std::uint16_t(primitive + 2), 20));
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    ASSERT_TRUE(TraceSeen(server, "USB HID: using " + hidDir.path() + "/hid0"));
    ASSERT_TRUE(Send(c, std::uint16_t(primitive + 4), 20));
    ASSERT_TRUE(AnswerArrives(c, std::uint16_t(primitive + 4), 20)) << "the packet sent to the new device";
  }
}

}  // namespace

// Nodes the server may not open, beside the device it uses: the one whose
// ids the system gives as the table's is named once in the message log,
// with the reason in the user's words; a keyboard node that refuses the
// server is not.
TEST_F(HidQuayhold, DeviceOfTheTableTheServerMayNotOpenIsNamedOnceInTheMessageLog) {
  ChildProcess denied, keyboard;
  ASSERT_TRUE(denied.start({HID_TARGET_BIN, "--dir", hidDir.path(), "--name", "hid1", "--denied", "--vid", "0x0B0E",
                            "--pid", "0x9300", "--usage-page", "0x000B"},
                           {.cwd = dir.path()}));
  ASSERT_EQ(denied.readLine(), "READY " + hidDir.path() + "/hid1");
  ASSERT_TRUE(keyboard.start({HID_TARGET_BIN, "--dir", hidDir.path(), "--name", "hid2", "--held", "--vid", "0x046D",
                              "--pid", "0xC31C", "--usage-page", "0x0001"},
                             {.cwd = dir.path()}));
  ASSERT_EQ(keyboard.readLine(), "READY " + hidDir.path() + "/hid2");
  ASSERT_NO_FATAL_FAILURE(StartTarget());
  ASSERT_NO_FATAL_FAILURE(StartServerAndClient());
  // Each node's last try is traced, as ever; then the server ends.
  std::set<std::string> traces = {"HidNot: CreateFile(shared) failed 0xD=13 [" + hidDir.path() + "/hid1]",
                                  "HidNot: CreateFile(shared) failed 0x10=16 [" + hidDir.path() + "/hid2]"};
  const auto deadline = qhtest::after(qhtest::kWaitLimit);
  while (!traces.empty()) {
    const std::string l = server.readLine(deadline);
    if (l.empty() && qhtest::Clock::now() >= deadline) break;
    traces.erase(l);
  }
  EXPECT_EQ(traces, std::set<std::string>{}) << "traces not seen";
  VornDisconnect(c);
  c = nullptr;
  server.stop();
  const std::string log = dir.Read(name + "_msg.txt");
  std::vector<std::string> named;
  for (std::size_t at = 0; (at = log.find("USB HID device ", at)) != std::string::npos; ++at)
    named.push_back(log.substr(at, log.find('\n', at) - at));
  EXPECT_EQ(named, (std::vector<std::string>{"USB HID device " + hidDir.path() +
                                             "/hid1 could not be opened: Permission denied (a udev rule gives "
                                             "access, see the README); not used until it is plugged in again or "
                                             "its permissions change"}))
      << log;
}
