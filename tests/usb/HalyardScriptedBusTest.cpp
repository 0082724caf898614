// The second driver library's own logic over a bus the test drives step by
// step: the moments that the simulated bus only hits by chance (a device
// leaving while a write is being handed to it) happen here when the test
// says so. The library is built into this program with the bus below.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "HalyardApi.h"
#include "UsbBus.h"

// The entry points this program calls, built in with the library.
extern "C" {
int HalyardInitialize(HalyardDeviceCallback callback);
int HalyardTerminate(void);
int HalyardOpenDevice(HalyardDevice* device);
int HalyardOpenPipe(HalyardDevice* device, uint32_t pipe, HalyardPipe** out);
int HalyardSetupPipeQueueEx(HalyardPipe* pipe, uint32_t count, uint32_t size, HalyardQueueCallback callback,
                            void* argument);
int HalyardWritePipe(HalyardPipe* pipe, const uint8_t* data, uint32_t length);
}

namespace {

class ScriptedBus : public usbdrv::Bus {
 public:
  struct Transfer {
    std::uint32_t Device;
    std::vector<std::uint8_t> Bytes;
    usbdrv::DoneFn Done;
  };

  Events* events = nullptr;
  // Answers the next write instead of taking it, once.
  std::function<int()> refuseNext;

  int Start(Events& e) override {
    events = &e;
    return 0;
  }
  void Stop() override {
    for (Transfer& t : Take())
      if (t.Done) t.Done(ECANCELED);
  }
  int Open(std::uint32_t) override { return 0; }
  void Close(std::uint32_t) override {}
  int StringDescriptor(std::uint32_t, std::uint8_t index, std::uint16_t, std::uint8_t* buffer,
                       std::uint32_t size) override {
    const std::uint8_t text[] = {8, 3, 'Q', 0, 'v', 0, 'x', 0};
    if (index != 1 || size < sizeof text) return -ENOENT;
    std::copy(text, text + sizeof text, buffer);
    return sizeof text;
  }
  std::uint8_t ManufacturerIndex(std::uint32_t) override { return 1; }
  int StartIn(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t, usbdrv::DataFn) override { return 0; }
  int Write(std::uint32_t id, std::uint8_t, const std::uint8_t* bytes, std::uint32_t length,
            usbdrv::DoneFn done) override {
    if (std::function<int()> refuse = std::exchange(refuseNext, nullptr)) return refuse();
    std::lock_guard<std::mutex> g(lock_);
    transfers_.push_back({id, std::vector<std::uint8_t>(bytes, bytes + length), std::move(done)});
    return 0;
  }

  void Plug(std::uint32_t id) {
    usbdrv::DeviceInfo info;
    const std::uint8_t d[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0x55, 0x4c, 0, 1, 1, 0, 0, 1};
    std::copy(d, d + 18, info.Descriptor);
    info.Pipes = {{0x01, 2, 64}, {0x81, 2, 64}};
    events->Arrived(id, info);
  }
  // The first byte of each write the device got, in order.
  std::vector<std::uint8_t> Received(std::uint32_t id) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::uint8_t> firsts;
    for (const Transfer& t : transfers_)
      if (t.Device == id && !t.Bytes.empty()) firsts.push_back(t.Bytes[0]);
    return firsts;
  }
  void Complete(std::size_t index, int status) {
    usbdrv::DoneFn done;
    {
      std::lock_guard<std::mutex> g(lock_);
      done = std::exchange(transfers_.at(index).Done, nullptr);
    }
    done(status);
  }

 private:
  std::vector<Transfer> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(transfers_, {});
  }

  std::mutex lock_;
  std::vector<Transfer> transfers_;
};

ScriptedBus* gBus = nullptr;
std::vector<HalyardDevice*> gArrived;
std::atomic<int> gOutCalls{0};

void onDevice(std::uint32_t event, HalyardDevice* d) {
  if (event == HALYARD_EVENT_ARRIVED) gArrived.push_back(d);
}
void onOut(void*) { ++gOutCalls; }

HalyardPipe* setUpOut(HalyardDevice* d) {
  HalyardPipe* out = nullptr;
  if (HalyardOpenDevice(d) != 0 || HalyardOpenPipe(d, 0, &out) != 0) return nullptr;
  return HalyardSetupPipeQueueEx(out, 10, 4096, &onOut, nullptr) == 0 ? out : nullptr;
}

// A device leaves while the library hands it a write: the bus refuses that
// write at once, after the removal had found it under way. The writes the
// device did not get still go, first, to its successor (set up meanwhile
// and told to wait for them), and the successor's refused writer is called
// back once it may go on.
TEST(HalyardScriptedBus, DeviceLeavingDuringASubmissionHandsItsWritesOn) {
  gArrived.clear();
  gOutCalls = 0;
  ASSERT_EQ(HalyardInitialize(&onDevice), 0);
  ASSERT_NE(gBus, nullptr);
  gBus->Plug(1);
  ASSERT_EQ(gArrived.size(), 1u);
  HalyardPipe* out1 = setUpOut(gArrived[0]);
  ASSERT_NE(out1, nullptr);

  const std::uint8_t a[8] = {0xA}, b[8] = {0xB}, c[8] = {0xC};
  EXPECT_EQ(HalyardWritePipe(out1, a, 8), 0);
  gBus->Complete(0, ENODEV);  // gone, and the library not told yet: a is kept

  HalyardPipe* out2 = nullptr;
  gBus->refuseNext = [&] {
    gBus->events->Removed(1);
    gBus->Plug(2);
    out2 = gArrived.size() == 2 ? setUpOut(gArrived[1]) : nullptr;
    if (out2) {
      EXPECT_EQ(HalyardWritePipe(out2, c, 8), EAGAIN) << "the successor waits for what its forerunner kept";
    }
    return ENODEV;
  };
  const int calls = gOutCalls;
  EXPECT_EQ(HalyardWritePipe(out1, b, 8), ENODEV) << "b stays with its writer";
  ASSERT_NE(out2, nullptr);
  EXPECT_EQ(gBus->Received(2), std::vector<std::uint8_t>({0xA}));
  EXPECT_GT(gOutCalls, calls) << "the refused writer is told it may go on";
  EXPECT_EQ(HalyardWritePipe(out2, c, 8), 0);
  EXPECT_EQ(gBus->Received(2), std::vector<std::uint8_t>({0xA, 0xC}));
  EXPECT_EQ(gBus->Received(1), std::vector<std::uint8_t>({0xA}));
  EXPECT_EQ(HalyardTerminate(), 0);
  gBus = nullptr;
}

}  // namespace

// The library's bus, in this program.
std::unique_ptr<usbdrv::Bus> usbdrv::MakeBus() {
  auto bus = std::make_unique<ScriptedBus>();
  gBus = bus.get();
  return bus;
}
