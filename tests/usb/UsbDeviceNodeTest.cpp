// A USB bus that announces nothing on its own (as libusb without hot-plug
// support): the real Quayhold with the first USB library sees a device
// come and go only because its node appears in and leaves the USB device
// directory, which the device-change notification follows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.h"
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

class UsbDeviceNode : public ::testing::Test {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"usbnode"};
  ScratchDir dir;
  SimBusProcess bus;
  ChildProcess server;
  std::string name = "QhUsbNode" + std::to_string(getpid());
  fs::path nodes = std::getenv("QUAYHOLD_USB_DIR");

  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(nodes)) << "no private USB device directory";
    ASSERT_TRUE(bus.Start(dir.path(), /*hotplug=*/false));
    ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-i", "-n" + name},
                             ChildProcess::Options{.cwd = dir.path(), .captureOutput = false, .stopSignal = SIGTERM}));
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
  }

  std::string Bus(const std::string& command) { return bus.Command(command); }
  unsigned Stat(const std::string& key) { return bus.Stat(key); }
};

TEST_F(UsbDeviceNode, DeviceIsSeenOnlyThroughItsNode) {
  VornErrorType e;
  VornClientType* c = VornConnectLocal(&e, name.c_str(), static_cast<VornProgramIdType>(0x81));
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(c, VORN_TL_USB_KESTREL, &p), VORN_ERROR_SUCCESS);
  Send(c, 0x5000, 4);

  // Plugged, but unannounced: nothing has looked for it yet.
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  EXPECT_EQ(Stat("rescans"), 0u);
  EXPECT_EQ(Stat("opens"), 0u);
  // Its node appears, on a bus whose directory is new since the start.
  fs::create_directory(nodes / "001");
  std::ofstream(nodes / "001" / "002").put('\0');
  ASSERT_NO_FATAL_FAILURE(ExpectAnswer(c, 0x5000, 4));
  EXPECT_GE(Stat("rescans"), 1u);

  // Unplugged: the library keeps the device until the node goes; then it
  // reports the removal (the device is no longer present) and closes it.
  const unsigned closes = Stat("closes");
  EXPECT_EQ(Bus("unplug 1"), "UNPLUGGED 1");
  EXPECT_EQ(Stat("closes"), closes);
  Send(c, 0x5100, 6);  // refused by the gone device; it waits
  ASSERT_TRUE(fs::remove(nodes / "001" / "002"));
  EXPECT_TRUE(waitUntil([&] { return Stat("closes") == closes + 1; })) << "the removal was not seen";

  // Plugged in again: the waiting packet goes once the new node appears.
  EXPECT_EQ(Bus("plug 1 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 1");
  std::ofstream(nodes / "001" / "003").put('\0');
  ASSERT_NO_FATAL_FAILURE(ExpectAnswer(c, 0x5100, 6));
  EXPECT_EQ(Stat("bad"), 0u);
  VornDisconnect(c);
}

}  // namespace
