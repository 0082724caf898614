// Our driver libraries themselves, loaded as the port server loads them:
// over the simulated bus (descriptors, pipe queues, a device refusing
// writes, removal) and over the machine's USB through libusb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
    gOutProgress = gInProgress = 0;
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

// A Lumo frame (no checksum) with a packet of n bytes whose primitive, at
// packet bytes 2-3, the simulated device answers plus one.
std::vector<std::uint8_t> lumoFrame(std::uint16_t primitive, std::size_t n) {
  std::vector<std::uint8_t> f = {0x10, static_cast<std::uint8_t>((n + 1) >> 8), static_cast<std::uint8_t>(n + 1), 0x00};
  f.resize(4 + n);
  f[4] = 0x81;
  f[6] = static_cast<std::uint8_t>(primitive);
  f[7] = static_cast<std::uint8_t>(primitive >> 8);
  return f;
}

struct OpenedDevice {
  HalyardDevice* Device = nullptr;
  HalyardPipe* Out = nullptr;
  HalyardPipe* In = nullptr;
};

// Waits for the n-th arrival and sets it up as the port server does.
OpenedDevice setUp(const HalyardEntryPoints& h, std::size_t n) {
  OpenedDevice o;
  if (!waitUntil([n] {
        std::lock_guard<std::mutex> g(gLock);
        return gArrived.size() == n;
      }))
    return o;
  HalyardDevice* d = gArrived[n - 1];
  if (h.OpenDevice(d) != 0 || h.OpenPipe(d, 0, &o.Out) != 0 || h.OpenPipe(d, 1, &o.In) != 0) return o;
  if (h.SetupPipeQueue(o.In, 10, 4096, &onIn) != 0 || h.SetupPipeQueue(o.Out, 10, 4096, &onOut) != 0) return o;
  o.Device = d;
  return o;
}

// The answers' primitives on an IN pipe, until `count` have come.
std::vector<std::uint16_t> answers(const HalyardEntryPoints& h, HalyardPipe* in, std::size_t count) {
  std::vector<std::uint16_t> got;
  std::vector<std::uint8_t> buf(65541);
  waitUntil([&] {
    std::uint32_t n = 0;
    while (h.ReadPipe(in, buf.data(), static_cast<std::uint32_t>(buf.size()), &n) == 0)
      if (n >= 8) got.push_back(static_cast<std::uint16_t>(buf[6] | (buf[7] << 8)));
    return got.size() >= count;
  });
  return got;
}

// Writes the second library had taken when its device left (a frame, two
// that fill their last USB packet with their zero-length packets, one of
// those written only after the device had gone) go, first and in order, to
// the next device of the same identity that is set up, never to a device
// with another manufacturer string.
TEST_F(SimulatedBus, HalyardKeepsWritesForTheSameDeviceOnly) {
  HalyardBinding b;
  ASSERT_EQ(b.Load({HALYARD_LIB}), 0);
  const HalyardEntryPoints& h = b.Api();
  ASSERT_EQ(h.Initialize(&onHalyardDevice), 0);
  EXPECT_EQ(Bus("plug 4 1111 2222 ff 1 1 QvxA 40"), "PLUGGED 4");
  const OpenedDevice a = setUp(h, 1);
  ASSERT_NE(a.Device, nullptr);

  EXPECT_EQ(Bus("refuse 600000"), "REFUSING 600000");
  const auto f1 = lumoFrame(0x0101, 4), f2 = lumoFrame(0x0202, 60), f3 = lumoFrame(0x0303, 60);
  ASSERT_EQ(f2.size(), 64u);
  EXPECT_EQ(h.WritePipe(a.Out, f1.data(), static_cast<std::uint32_t>(f1.size())), 0);
  EXPECT_EQ(h.WritePipe(a.Out, f2.data(), 64), 0);
  EXPECT_EQ(h.WritePipe(a.Out, f2.data(), 0), 0);
  EXPECT_EQ(h.WritePipe(a.Out, f3.data(), 64), 0);
  ASSERT_TRUE(waitUntil([&] { return bus.Stat("held") == 4; }));
  const unsigned zlps = bus.Stat("zlp");
  EXPECT_EQ(Bus("unplug 4"), "UNPLUGGED 4");
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gLock);
    return gRemoved.size() == 1;
  }));
  EXPECT_EQ(h.WritePipe(a.Out, f3.data(), 0), 0) << "the late end of the frame before is kept with it";
  EXPECT_EQ(h.WritePipe(a.Out, f1.data(), 8), ENODEV) << "a new frame is not taken";
  EXPECT_EQ(h.CloseDevice(a.Device), 0);
  EXPECT_EQ(Bus("refuse 0"), "REFUSING 0");

  EXPECT_EQ(Bus("plug 5 1111 2222 ff 1 1 QvxB 40"), "PLUGGED 5");
  const OpenedDevice other = setUp(h, 2);
  ASSERT_NE(other.Device, nullptr);
  const auto f5 = lumoFrame(0x0505, 4);
  EXPECT_EQ(h.WritePipe(other.Out, f5.data(), 8), 0);
  EXPECT_EQ(answers(h, other.In, 1), std::vector<std::uint16_t>({0x0506}));

  EXPECT_EQ(Bus("plug 6 1111 2222 ff 1 1 QvxA 40"), "PLUGGED 6");
  const OpenedDevice back = setUp(h, 3);
  ASSERT_NE(back.Device, nullptr);
  const auto f6 = lumoFrame(0x0606, 4);
  EXPECT_TRUE(waitUntil([&] { return h.WritePipe(back.Out, f6.data(), 8) == 0; }));
  EXPECT_EQ(answers(h, back.In, 4), std::vector<std::uint16_t>({0x0102, 0x0203, 0x0304, 0x0607}));
  EXPECT_EQ(bus.Stat("zlp"), zlps + 2) << "each full frame went with its zero-length packet";
  EXPECT_EQ(bus.Stat("bad"), 0u);
  std::vector<std::uint8_t> buf(65541);
  std::uint32_t n = 0;
  EXPECT_EQ(h.ReadPipe(other.In, buf.data(), 65541, &n), ENODATA) << "nothing of the first device's went to the other";

  // What is still kept when the library ends is dropped, and said.
  EXPECT_EQ(Bus("refuse 600000"), "REFUSING 600000");
  EXPECT_EQ(h.WritePipe(back.Out, f6.data(), 8), 0);
  ASSERT_TRUE(waitUntil([&] { return bus.Stat("held") == 1; }));
  EXPECT_EQ(Bus("unplug 6"), "UNPLUGGED 6");
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gLock);
    return gRemoved.size() == 2;
  }));
  const std::string errors = dir.path() + "/stderr.txt";
  const int saved = dup(2), file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  EXPECT_EQ(h.Terminate(), 0);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("Halyard: 1 kept write(s) dropped at terminate"), std::string::npos) << said;
}

std::mutex gKLock;
std::vector<KestrelDevice*> gKArrived;
int gKRemoved = 0;
std::vector<std::vector<std::uint8_t>> gKData;

int onKestrelDevice(std::uint32_t event, KestrelDevice* d) {
  std::lock_guard<std::mutex> g(gKLock);
  if (event == KESTREL_EVENT_ARRIVED) gKArrived.push_back(d);
  else ++gKRemoved;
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

// The bus simulator killed and started again: the device plugged before
// leaves with it, and one plugged into the new simulator arrives, as a real
// bus re-enumerates after its controller comes back.
TEST_F(SimulatedBus, KestrelSeesDevicesAgainAfterTheBusSimulatorRestarts) {
  KestrelBinding b;
  ASSERT_EQ(b.Load(KESTREL_LIB), 0);
  const KestrelEntryPoints& k = b.Api();
  {
    std::lock_guard<std::mutex> g(gKLock);
    gKArrived.clear();
    gKRemoved = 0;
  }
  ASSERT_EQ(k.Initialize(nullptr, &onKestrelDevice), 0);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(Bus("plug 2 1209 4c55 0 0 0 Qvx 40"), "PLUGGED 2");
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> g(gKLock);
      return gKArrived.size() == std::size_t(round);
    }));
    ASSERT_TRUE(bus.Restart());
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> g(gKLock);
      return gKRemoved == round;
    })) << "the device left with the simulator";
  }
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
