// Our driver libraries themselves, loaded as the port server loads them:
// over the simulated bus (descriptors, pipe queues, a device refusing
// writes, removal) and over the machine's USB through libusb.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Deadline.h"
#include "HalyardTransport.h"
#include "KestrelTransport.h"
#include "ServerProcess.h"
#include "SimBusProcess.h"
#include "UsbSimWire.h"

namespace {

using qhtest::waitUntil;

std::mutex gLock;
std::vector<HalyardDevice*> gArrived;
std::vector<HalyardDevice*> gRemoved;
std::atomic<int> gOutProgress{0}, gInProgress{0};

void onHalyardDevice(std::uint32_t event, HalyardDevice* d) {
  std::lock_guard<std::mutex> g(gLock);
  (event == HALYARD_EVENT_ARRIVED ? gArrived : gRemoved).push_back(d);
}
void onOut(void*) { ++gOutProgress; }
void onIn(void*) { ++gInProgress; }

class SimulatedBus : public ::testing::Test {
 protected:
  ScratchDir dir;
  SimBusProcess bus;

  void SetUp() override {
    ASSERT_TRUE(bus.Start(dir.path()));
    std::lock_guard<std::mutex> g(gLock);
    gArrived.clear();
    gRemoved.clear();
  }
  std::string Bus(const std::string& command) { return bus.Command(command); }
};

// The second library's pipe queues: a device that does not take writes
// fills the OUT queue (10 transfers, then EAGAIN) and each transfer taken
// later calls the queue callback; answers wait in the IN queue for
// HalyardReadPipe. Handles stay usable, and answer ENODEV, once the device
// has left.
TEST_F(SimulatedBus, HalyardQueuesAndRemoval) {
  HalyardBinding b;
  ASSERT_EQ(b.Load({HALYARD_LIB}), 0);
  const HalyardEntryPoints& h = b.Api();
  EXPECT_EQ(Bus("plug 4 1111 2222 ff 1 1 QvxTarget 40"), "PLUGGED 4");
  ASSERT_EQ(h.Initialize(&onHalyardDevice), 0);
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gLock);
    return gArrived.size() == 1;
  }));
  HalyardDevice* d = gArrived[0];
  char path[64];
  EXPECT_EQ(h.GetDevicePath(d, path, sizeof path), 0);
  EXPECT_STREQ(path, "sim:1") << "the bus numbers devices from 1";
  std::uint8_t s[50] = {};
  EXPECT_EQ(h.GetStringDescriptor(d, HALYARD_STRING_MANUFACTURER, 0, s, sizeof s), ENODEV) << "not open yet";
  ASSERT_EQ(h.OpenDevice(d), 0);
  EXPECT_EQ(h.GetStringDescriptor(d, HALYARD_STRING_MANUFACTURER, 0, s, sizeof s), 0);
  EXPECT_EQ(s[0], 2 + 2 * 9);
  EXPECT_EQ(s[1], 3);
  EXPECT_EQ(std::memcmp(s + 2, "Q\0v\0x\0T\0", 8), 0);
  HalyardPipeInfo out{}, in{};
  ASSERT_EQ(h.GetPipeInfo(d, 0, &out), 0);
  ASSERT_EQ(h.GetPipeInfo(d, 1, &in), 0);
  EXPECT_EQ(h.GetPipeInfo(d, 2, &in), ENOENT);
  EXPECT_EQ(out.EndpointAddress, 0x01);
  EXPECT_EQ(out.MaxPacketSize, 0x40);
  EXPECT_EQ(in.EndpointAddress, 0x81);
  HalyardPipe *po = nullptr, *pi = nullptr;
  ASSERT_EQ(h.OpenPipe(d, 0, &po), 0);
  ASSERT_EQ(h.OpenPipe(d, 1, &pi), 0);
  ASSERT_EQ(h.SetupPipeQueue(po, 10, 4096, &onOut), 0);
  ASSERT_EQ(h.SetupPipeQueue(pi, 10, 4096, &onIn), 0);

  EXPECT_EQ(Bus("refuse 2000"), "REFUSING 2000");
  const std::uint8_t frame[] = {0x10, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02, 0x03};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.WritePipe(po, frame, sizeof frame), 0) << i;
  EXPECT_EQ(h.WritePipe(po, frame, sizeof frame), EAGAIN) << "the eleventh finds the queue full";
  ASSERT_TRUE(waitUntil([] { return gOutProgress == 10; }));
  ASSERT_TRUE(waitUntil([] { return gInProgress >= 10; })) << "ten answers";
  std::vector<std::uint8_t> buf(65541);
  std::uint32_t count = 0, frames = 0;
  while (h.ReadPipe(pi, buf.data(), static_cast<std::uint32_t>(buf.size()), &count) == 0) {
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buf[6], 0x03) << "the primitive plus one";
    ++frames;
  }
  EXPECT_EQ(frames, 10u);
  EXPECT_EQ(h.ReadPipe(pi, buf.data(), 65541, &count), ENODATA);

  EXPECT_EQ(Bus("unplug 4"), "UNPLUGGED 4");
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gLock);
    return gRemoved.size() == 1;
  }));
  EXPECT_EQ(gRemoved[0], d);
  EXPECT_EQ(h.WritePipe(po, frame, sizeof frame), ENODEV);
  std::uint8_t desc[18];
  EXPECT_EQ(h.GetDeviceDescriptor(d, desc), ENODEV);
  EXPECT_EQ(h.CloseDevice(d), 0);
  EXPECT_EQ(h.Terminate(), 0);
  EXPECT_EQ(h.Terminate(), ENXIO) << "a second Terminate finds nothing to end";
}

std::mutex gKLock;
std::vector<KestrelDevice*> gKArrived;
std::vector<std::vector<std::uint8_t>> gKData;

int onKestrelDevice(std::uint32_t event, KestrelDevice* d) {
  std::lock_guard<std::mutex> g(gKLock);
  if (event == KESTREL_EVENT_ARRIVED) gKArrived.push_back(d);
  return 0;
}
int onKestrelData(KestrelDevice*, std::uint32_t, std::uint8_t* buffer, std::uint32_t size) {
  std::lock_guard<std::mutex> g(gKLock);
  gKData.emplace_back(buffer, buffer + size);
  std::free(buffer);
  return 0;
}

// The first library's record and its synchronous pipe-out: the write waits
// while the device holds it back and then succeeds.
TEST_F(SimulatedBus, KestrelRecordAndPipeOut) {
  KestrelBinding b;
  ASSERT_EQ(b.Load(KESTREL_LIB), 0);
  const KestrelEntryPoints& k = b.Api();
  ASSERT_EQ(k.Initialize(nullptr, &onKestrelDevice), 0);
  EXPECT_EQ(k.Initialize(nullptr, &onKestrelDevice), EBUSY);
  EXPECT_EQ(Bus("plug 2 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 2");
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gKLock);
    return gKArrived.size() == 1;
  }));
  KestrelDevice* d = gKArrived[0];
  EXPECT_EQ(d->VendorId, 0x1209);
  EXPECT_EQ(d->ProductId, 0x4C55);
  ASSERT_EQ(d->PipeCount, 2u);
  EXPECT_EQ(d->Pipes[0].Type, static_cast<std::uint32_t>(KESTREL_PIPE_BULK));
  EXPECT_EQ(d->Pipes[1].EndpointAddress, 0x81);
  ASSERT_EQ(k.OpenPipe(&d, 1, &onKestrelData), 0);
  EXPECT_EQ(Bus("refuse 200"), "REFUSING 200");
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint8_t frame[] = {0x10, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02, 0x03};
  EXPECT_EQ(k.PipeOut(&d, 0, frame, sizeof frame), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150)) << "taken only once the device took it";
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gKLock);
    return gKData.size() == 1;
  }));
  EXPECT_EQ(gKData[0].size(), 8u);
  KestrelDevice* none = nullptr;
  EXPECT_EQ(k.PipeOut(&none, 0, frame, sizeof frame), ENODEV) << "no current device";
  EXPECT_EQ(k.PipeOut(&d, 1, frame, sizeof frame), EINVAL) << "an IN pipe";
  EXPECT_EQ(Bus("unplug 2"), "UNPLUGGED 2");
  EXPECT_TRUE(waitUntil([&] { return k.PipeOut(&d, 0, frame, sizeof frame) == ENODEV; }));
  EXPECT_EQ(k.Terminate(), 0);
}

// Without the simulated bus the libraries use the machine's USB through
// libusb: they start, list what is there (often nothing in a container) and
// stop cleanly.
TEST(MachineUsb, LibrariesStartAndStopOverLibusb) {
  unsetenv(USB_SIM_ENV);
  HalyardBinding h;
  ASSERT_EQ(h.Load({HALYARD_LIB}), 0);
  ASSERT_EQ(h.Api().Initialize(&onHalyardDevice), 0);
  std::uint32_t count = ~0u;
  EXPECT_EQ(h.Api().Enumerate(&count), 0);
  EXPECT_NE(count, ~0u);
  EXPECT_EQ(h.Api().Terminate(), 0);
  KestrelBinding k;
  ASSERT_EQ(k.Load(KESTREL_LIB), 0);
  ASSERT_EQ(k.Api().Initialize(nullptr, &onKestrelDevice), 0);
  EXPECT_EQ(k.Api().OnWmDeviceChange(0, 0), 0);
  EXPECT_EQ(k.Api().Terminate(), 0);
}

}  // namespace
