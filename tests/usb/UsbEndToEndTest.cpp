// Both USB transports end to end: a client of the real Quayhold, our driver
// library, the simulated USB bus (usb_target) and its target device.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "SimBusProcess.h"
#include "TestNamespace.h"
#include "UsbTargetPackets.h"

namespace {

namespace fs = std::filesystem;
using qhtest::ChildProcess;
using qhtest::waitUntil;
using usbtest::ExpectAnswer;
using usbtest::Send;

const ChildProcess::Options kServer{.cwd = "", .captureOutput = false, .stopSignal = SIGTERM};

struct Library {
  const char* name;
  VornTlIdType id;
  unsigned heldWrites = 0;  // writes under way at once while the device holds them back (stream test)
};

class UsbEndToEnd : public ::testing::TestWithParam<Library> {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"usb"};
  ScratchDir dir;
  SimBusProcess bus;
  ChildProcess server;
  std::string name = "QhUsb" + std::to_string(getpid()) + GetParam().name;

  void SetUp() override { ASSERT_TRUE(bus.Start(dir.path())); }
  std::string Bus(const std::string& command) { return bus.Command(command); }
  unsigned Stat(const std::string& key) { return bus.Stat(key); }

  void StartServer(const std::string& program, const std::string& cwd) {
    ChildProcess::Options o = kServer;
    o.cwd = cwd;
    ASSERT_TRUE(server.start({program, "-i", "-n" + name}, o));
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
  }

  VornClientType* Connect(int id) {
    VornErrorType e;
    return VornConnectLocal(&e, name.c_str(), static_cast<VornProgramIdType>(id));
  }
};

// Packets cross Quayhold, the library and the device and the answers come
// back; a frame that fills its last USB packet is ended by a zero-length
// packet; packets sent while the device is unplugged wait and go, in order,
// once it is plugged in again.
TEST_P(UsbEndToEnd, ClientReachesTheDeviceAcrossUnplugAndReplug) {
  StartServer(QUAYHOLD_BIN, dir.path());
  VornClientType* c = Connect(0x81);
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};
  // Packets sent before any device is plugged in wait for it.
  ASSERT_EQ(VornSetTransportLayer(c, GetParam().id, &p), VORN_ERROR_SUCCESS);
  Send(c, 0x5000, 4);
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  ExpectAnswer(c, 0x5000, 4);
  // 60 bytes make a 64-byte frame: one full packet, then a zero-length one.
  for (std::size_t size : {5u, 60u, 200u}) {
    Send(c, static_cast<std::uint16_t>(0x6000 + size), size);
    ExpectAnswer(c, static_cast<std::uint16_t>(0x6000 + size), size);
  }
  EXPECT_GE(Stat("zlp"), 1u);
  EXPECT_EQ(Stat("bad"), 0u);

  const unsigned closes = Stat("closes");
  EXPECT_EQ(Bus("unplug 1"), "UNPLUGGED 1");
  // The library closes the device once the port server has let it go.
  ASSERT_TRUE(waitUntil([&] { return Stat("closes") == closes + 1; }));
  for (std::uint16_t i = 0; i < 5; ++i) Send(c, static_cast<std::uint16_t>(0x7000 + i), 4 + i);
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  for (std::uint16_t i = 0; i < 5; ++i) ExpectAnswer(c, static_cast<std::uint16_t>(0x7000 + i), 4 + i);

  // A device refusing writes for a while delays the packets; none is lost.
  EXPECT_EQ(Bus("refuse 300"), "REFUSING 300");
  for (std::uint16_t i = 0; i < 20; ++i) Send(c, static_cast<std::uint16_t>(0x7100 + i), 8);
  for (std::uint16_t i = 0; i < 20; ++i) ExpectAnswer(c, static_cast<std::uint16_t>(0x7100 + i), 8);
  VornDisconnect(c);
}

INSTANTIATE_TEST_SUITE_P(Libraries, UsbEndToEnd,
                         ::testing::Values(Library{"Kestrel", VORN_TL_USB_KESTREL}, Library{"Halyard", VORN_TL_USB_HALYARD}),
                         [](const auto& info) { return std::string(info.param.name); });

class UsbStream : public UsbEndToEnd {};

// Unplugging mid-stream loses no packet: the device is unplugged while it
// holds back the writes the library has under way (the first library one
// at a time, as each write waits for the device; the second a queue of
// them, three frames of which end with a zero-length packet), and every
// packet arrives exactly once and in order once it is back.
TEST_P(UsbStream, UnplugMidStreamLosesNoPacket) {
  StartServer(QUAYHOLD_BIN, dir.path());
  VornClientType* c = Connect(0x81);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(c, GetParam().id, &p), VORN_ERROR_SUCCESS);
  constexpr int kPackets = 300, kWindow = 8, kHeld = 6;
  // 60 bytes make a frame that fills its last USB packet.
  auto size = [](int i) -> std::size_t { return i % 2 ? 6 : 60; };
  auto primitive = [](int i) { return static_cast<std::uint16_t>(0x1000 + i); };
  int sent = 0, received = 0;
  auto stream = [&](int upTo) {
    while (received < upTo && !HasFatalFailure()) {
      while (sent < upTo && sent - received < kWindow) Send(c, primitive(sent), size(sent)), ++sent;
      ExpectAnswer(c, primitive(received), size(received));
      ++received;
    }
  };
  stream(kPackets / 2);
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(Bus("refuse 600000"), "REFUSING 600000");
  for (int i = 0; i < kHeld; ++i) Send(c, primitive(sent), size(sent)), ++sent;
  ASSERT_TRUE(waitUntil([&] {
    VornSendPendingPacketsToServer(c);
    return Stat("held") == GetParam().heldWrites;
  })) << "held: " << Stat("held");
  EXPECT_EQ(Bus("unplug 1"), "UNPLUGGED 1");
  EXPECT_EQ(Bus("refuse 0"), "REFUSING 0");
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  stream(kPackets);
  EXPECT_EQ(Stat("bad"), 0u);
  VornDisconnect(c);
}

// The second library: 3 frames with their zero-length packets and 3 without.
INSTANTIATE_TEST_SUITE_P(Stream, UsbStream,
                         ::testing::Values(Library{"KestrelStream", VORN_TL_USB_KESTREL, 1},
                                           Library{"HalyardStream", VORN_TL_USB_HALYARD, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

class HalyardEndToEnd : public UsbEndToEnd {};

// The second library also takes a vendor-specific device whose manufacturer
// string begins with "Qvx", whatever its ids.
TEST_P(HalyardEndToEnd, VendorClassDeviceWithTheMakersNameIsTaken) {
  StartServer(QUAYHOLD_BIN, dir.path());
  VornClientType* c = Connect(0x81);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bus("plug 7 1111 2222 0 0 0 qvxLower 40"), "PLUGGED 7");
  EXPECT_EQ(Bus("plug 8 1111 2223 ff 1 1 QvxTarget 40"), "PLUGGED 8");
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(c, VORN_TL_USB_HALYARD, &p), VORN_ERROR_SUCCESS);
  Send(c, 0x4242, 6);
  ExpectAnswer(c, 0x4242, 6);
  VornDisconnect(c);
}

INSTANTIATE_TEST_SUITE_P(Second, HalyardEndToEnd, ::testing::Values(Library{"HalyardClass", VORN_TL_USB_HALYARD}),
                         [](const auto& info) { return std::string(info.param.name); });

class HalyardHold : public UsbEndToEnd {};

// The second library's answers arrive on the main thread, which also
// answers every client's transport-layer request. Answers for a program
// that never reads are held and then dropped, never waited for: the
// requests of another program answer at once meanwhile.
TEST_P(HalyardHold, AnswersForAFullProgramLeaveControlRequestsFast) {
  StartServer(QUAYHOLD_BIN, dir.path());
  VornClientType* c = Connect(0x81);
  VornClientType* sink = Connect(0x82);
  VornClientType* asker = Connect(0x83);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(asker, nullptr);
  struct Disconnect {
    std::vector<VornClientType*> all;
    ~Disconnect() {
      for (VornClientType* x : all) VornDisconnect(x);
    }
  } disconnect{{c, sink, asker}};
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(c, VORN_TL_USB_HALYARD, &p), VORN_ERROR_SUCCESS);

  // Packets whose first byte names the sink: the device answers to it.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    auto m = std::make_unique<VornLumoMessageType>();
    m->ProgramId = 0x82;
    m->Message.Message = 0x5000;
    while (!stop) qhtest::sendPacket(c, *m, 1000, qhtest::after(std::chrono::milliseconds(100)));
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, sender};
  ASSERT_TRUE(waitUntil(
      [&] { return dir.Read(name + "_msg.txt").find("packets for program id 130 were dropped") != std::string::npos; },
      std::chrono::seconds(30)))
      << dir.Read(name + "_msg.txt");
  // A main thread that waited for the full program would leave these
  // unanswered past the request's own 2 s limit (error 17); how fast they
  // are is the socket benchmark's to measure, not a test's on a loaded
  // machine.
  for (int i = 0; i < 10; ++i) {
    VornTlIdType id = 0;
    ASSERT_EQ(VornGetTransportLayer(asker, &id, &p), VORN_ERROR_SUCCESS)
        << "request " << i << " waited for the main thread";
    EXPECT_EQ(id, VORN_TL_USB_HALYARD);
  }
}

INSTANTIATE_TEST_SUITE_P(Second, HalyardHold, ::testing::Values(Library{"HalyardHold", VORN_TL_USB_HALYARD}),
                         [](const auto& info) { return std::string(info.param.name); });

class UsbLoading : public UsbEndToEnd {};

// A Quayhold with no driver library beside it: the missing library is said
// and answered with 14; the second library's fallback folder is the one
// beside the program, never one beside the current directory, and a later
// start finds it once it is there.
TEST_P(UsbLoading, MissingLibrariesAndTheFallbackBesideTheProgram) {
  const fs::path root = dir.path();
  fs::create_directories(root / "prog/bin");
  fs::create_directories(root / "work/bin");
  fs::create_directories(root / "work/Dll");
  fs::copy_file(QUAYHOLD_BIN, root / "prog/bin/Quayhold");
  fs::copy_file(HALYARD_LIB, root / "work/Dll/libHalyard.so");  // beside the current directory: not used
  StartServer((root / "prog/bin/Quayhold").string(), (root / "work/bin").string());
  VornClientType* c = Connect(0x81);
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};
  EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_USB_KESTREL, &p), VORN_ERROR_FAILED_TO_SET_TL);
  EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_USB_HALYARD, &p), VORN_ERROR_FAILED_TO_SET_TL);
  fs::create_directories(root / "prog/Dll");
  fs::copy_file(HALYARD_LIB, root / "prog/Dll/libHalyard.so");
  EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_USB_HALYARD, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  Send(c, 0x3000, 4);
  ExpectAnswer(c, 0x3000, 4);
  VornDisconnect(c);
  server.stop();
  std::ifstream in(root / "work/bin" / (name + "_msg.txt"));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Could not load Kestrel.Dll - Install Kestrel driver."), std::string::npos) << log;
  EXPECT_NE(log.find("Could not load Halyard.Dll"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Program, UsbLoading, ::testing::Values(Library{"Loading", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
