// The two USB transports over fake driver libraries: frame bytes, receive
// parsing, zero-length packets, device matching, removal, pending frames
// and the faults the transports guard against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "Deadline.h"
#include "ErrorBox.h"
#include "FakeHost.h"
#include "HalyardTransport.h"
#include "KestrelTransport.h"
#include "LumoFrame.h"
#include "UsbFrames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qhtest::waitUntil;

// The vendor and product ids the transports are built to look for; a device is plugged with these
// ids, or with the product id plus one as a device that must not be taken.
constexpr std::uint16_t kVid = 0x1209, kPid = 0x4C55;

// ---- a fake first library -----------------------------------------------

struct FakeKestrel {
  // Guards the fields that the transmit thread and the test thread both touch; device and data are
  // only set from the calls that register them.
  std::mutex lock;
  KestrelDeviceCallback device = nullptr;
  KestrelDataCallback data = nullptr;
  // Each entry is one whole frame, header included, exactly as PipeOut got it.
  std::vector<Bytes> taken;  // frames PipeOut accepted
  // Counts every PipeOut call, including refused ones, so a test can see that a frame was tried
  // while no device was there.
  int attempts = 0;
  // Devices counted as plugged: PipeOut refuses any device not in this set.
  std::set<KestrelDevice*> present;
  // Pipe indexes in the order OpenPipe was asked for them.
  std::vector<std::uint32_t> openedPipes;
  int terminated = 0;
} gK;

// Keeps the device callback so that plugKestrel and unplugKestrel can play arrivals and removals
// into the transport.
int kInitialize(void*, KestrelDeviceCallback cb) {
  gK.device = cb;
  return 0;
}
int kTerminate() {
  ++gK.terminated;
  return 0;
}
// Records which pipe was opened and keeps the data callback, which a test later calls to hand the
// transport a received buffer.
int kOpenPipe(KestrelDevice**, std::uint32_t pipe, KestrelDataCallback cb) {
  std::lock_guard<std::mutex> g(gK.lock);
  gK.data = cb;
  gK.openedPipes.push_back(pipe);
  return 0;
}
int kPipeOut(KestrelDevice** device, std::uint32_t, const std::uint8_t* data, std::uint32_t n) {
  std::lock_guard<std::mutex> g(gK.lock);
  ++gK.attempts;
  // A null or unplugged device fails with ENODEV and records nothing, which is how a frame sent
  // before arrival stays pending.
  if (!*device || !gK.present.count(*device)) return ENODEV;
  gK.taken.emplace_back(data, data + n);
  return 0;
}

// Resets all of gK first, because the fake is one global shared by every test and every table row.
KestrelEntryPoints fakeKestrel() {
  gK.device = nullptr;
  gK.data = nullptr;
  gK.taken.clear();
  gK.attempts = 0;
  gK.present.clear();
  gK.openedPipes.clear();
  gK.terminated = 0;
  KestrelEntryPoints a;
  a.Initialize = kInitialize;
  a.Terminate = kTerminate;
  a.OpenPipe = kOpenPipe;
  a.PipeOut = kPipeOut;
  return a;
}

// Builds a device with three pipes, of which only the two bulk ones are expected to be opened; the
// other endpoints are arbitrary.
KestrelDevice kestrelDevice(std::uint16_t vid, std::uint16_t pid) {
  KestrelDevice d{};
  d.VendorId = vid;
  d.ProductId = pid;
  d.PipeCount = 3;
  d.Pipes[0] = {KESTREL_PIPE_BULK, 0x81, 0, 64};
  d.Pipes[1] = {3, 0x82, 0, 8};  // interrupt: not opened
  d.Pipes[2] = {KESTREL_PIPE_BULK, 0x01, 0, 64};
  return d;
}

// The set is updated under the lock, but the callback runs outside it: on arrival the transport
// opens pipes through kOpenPipe, which takes the same non-recursive mutex, so calling it while
// locked would deadlock.
void plugKestrel(KestrelDevice* d) {
  {
    std::lock_guard<std::mutex> g(gK.lock);
    gK.present.insert(d);
  }
  gK.device(KESTREL_EVENT_ARRIVED, d);
}
void unplugKestrel(KestrelDevice* d) {
  {
    std::lock_guard<std::mutex> g(gK.lock);
    gK.present.erase(d);
  }
  gK.device(KESTREL_EVENT_REMOVED, d);
}

// ---- a fake second library ----------------------------------------------

struct FakeDevice {
  // An 18-byte USB device descriptor; halyardDevice fills the class triple and the little-endian
  // vendor and product ids.
  std::uint8_t descriptor[18] = {18, 1, 0, 2};
  std::u16string manufacturer;
  // Switches that make OpenDevice or GetDeviceDescriptor fail, for the matching table.
  bool openFails = false, descriptorFails = false;
  // Pipe 0 is the OUT endpoint (direction bit clear) and pipe 1 the IN endpoint, both bulk with
  // 64-byte packets.
  HalyardPipeInfo pipes[2] = {{64, 0x01, HALYARD_PIPE_BULK}, {64, 0x81, HALYARD_PIPE_BULK}};
  int failOpenPipe = -1;  // pipe index whose open fails
  // Tracks whether the transport left the device open; closes counts every CloseDevice call.
  bool open = false;
  int closes = 0;
};

struct FakeHalyard {
  std::mutex lock;
  HalyardDeviceCallback device = nullptr;
  // Filled by SetupPipeQueue, split by the endpoint's direction bit, so tests can signal progress
  // on either queue.
  HalyardQueueCallback outQueue = nullptr, inQueue = nullptr;
  // Every frame WritePipe accepted; a zero-length write shows up as an empty entry.
  std::vector<Bytes> writes;
  // Buffers ReadPipe hands out one per call, in order.
  std::deque<Bytes> reads;
  int readCalls = 0;
  // When nonzero, WritePipe returns it without recording the frame.
  int writeResult = 0;
  bool holdWrites = false;  // writes wait until released
  std::condition_variable released;
} gH;

// The fake hands the FakeDevice's own address to the transport as the device handle, and these two
// casts convert between the two.
FakeDevice* fake(HalyardDevice* d) { return reinterpret_cast<FakeDevice*>(d); }
HalyardDevice* handle(FakeDevice* d) { return reinterpret_cast<HalyardDevice*>(d); }
// A pipe handle: its device and index.
struct FakePipe {
  FakeDevice* dev;
  std::uint32_t index;
};
// Pipe handles point into this map, whose nodes keep their addresses, so a handle stays valid
// until fakeHalyard clears the map.
std::map<std::pair<FakeDevice*, std::uint32_t>, FakePipe> gPipes;

int hInitialize(HalyardDeviceCallback cb) {
  gH.device = cb;
  return 0;
}
int hTerminate() { return 0; }
int hOpenDevice(HalyardDevice* d) {
  if (fake(d)->openFails) return EACCES;
  fake(d)->open = true;
  return 0;
}
int hCloseDevice(HalyardDevice* d) {
  fake(d)->open = false;
  ++fake(d)->closes;
  return 0;
}
int hGetDeviceDescriptor(HalyardDevice* d, std::uint8_t* out) {
  if (fake(d)->descriptorFails) return EIO;
  std::memcpy(out, fake(d)->descriptor, 18);
  return 0;
}
// Writes a USB string descriptor, byte 0 the total length, byte 1 type 3, then UTF-16 code units
// low byte first. The loop stops before a unit would pass size, while the length byte still gives
// the full string; for u"Qvx" it is 8.
int hGetStringDescriptor(HalyardDevice* d, std::uint8_t index, std::uint16_t, std::uint8_t* buf, std::uint32_t size) {
  if (index != HALYARD_STRING_MANUFACTURER) return ENOENT;
  const std::u16string& s = fake(d)->manufacturer;
  for (std::size_t i = 0; 2 + 2 * i + 1 < size && i < s.size(); ++i) {
    buf[2 + 2 * i] = static_cast<std::uint8_t>(s[i]);
    buf[3 + 2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
  }
  buf[0] = static_cast<std::uint8_t>(2 + 2 * s.size());
  buf[1] = 3;
  return 0;
}
// Only indexes 0 and 1 exist, so a transport that scans pipes gets ENOENT from index 2 on.
int hGetPipeInfo(HalyardDevice* d, std::uint32_t i, HalyardPipeInfo* info) {
  if (i > 1) return ENOENT;
  *info = fake(d)->pipes[i];
  return 0;
}
// Fails with EBUSY for the index named by failOpenPipe, otherwise hands out the pipe's map entry
// as its handle.
int hOpenPipe(HalyardDevice* d, std::uint32_t i, HalyardPipe** out) {
  if (fake(d)->failOpenPipe == static_cast<int>(i)) return EBUSY;
  FakePipe& p = gPipes[{fake(d), i}];
  p = {fake(d), i};
  *out = reinterpret_cast<HalyardPipe*>(&p);
  return 0;
}
// The expectations pin the queue the transport asks for: 10 buffers of 4096 bytes.
int hSetupPipeQueue(HalyardPipe* p, std::uint32_t count, std::uint32_t size, HalyardQueueCallback cb) {
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(size, 4096u);
  auto* fp = reinterpret_cast<FakePipe*>(p);
  (fp->dev->pipes[fp->index].EndpointAddress & 0x80 ? gH.inQueue : gH.outQueue) = cb;
  return 0;
}
int hWritePipe(HalyardPipe* p, const std::uint8_t* data, std::uint32_t n) {
  auto* fp = reinterpret_cast<FakePipe*>(p);
  // Checks that no frame is written to the pipe whose open failed.
  EXPECT_NE(fp->dev->failOpenPipe, static_cast<int>(fp->index)) << "a pipe that failed to open was used";
  std::unique_lock<std::mutex> g(gH.lock);
  // Blocks while holdWrites is set, which keeps the transmit thread inside a library call for the
  // close test; it wakes on released.
  gH.released.wait(g, [] { return !gH.holdWrites; });
  if (gH.writeResult) return gH.writeResult;
  gH.writes.emplace_back(data, data + n);
  return 0;
}
// Takes one queued buffer per call and counts the call; an empty queue gives ENODATA.
int hReadPipe(HalyardPipe*, std::uint8_t* buf, std::uint32_t size, std::uint32_t* count) {
  std::lock_guard<std::mutex> g(gH.lock);
  ++gH.readCalls;
  if (gH.reads.empty()) return ENODATA;
  Bytes b = std::move(gH.reads.front());
  gH.reads.pop_front();
  *count = static_cast<std::uint32_t>(std::min<std::size_t>(b.size(), size));
  if (*count) std::memcpy(buf, b.data(), *count);  // an empty read has no data pointer
  return 0;
}

// Resets every shared field and the pipe map before each rig or row, then hands out the fake entry
// points.
HalyardEntryPoints fakeHalyard() {
  gH.device = nullptr;
  gH.outQueue = gH.inQueue = nullptr;
  gH.writes.clear();
  gH.reads.clear();
  gH.readCalls = 0;
  gH.writeResult = 0;
  gH.holdWrites = false;
  gPipes.clear();
  HalyardEntryPoints a;
  a.Initialize = hInitialize;
  a.Terminate = hTerminate;
  a.OpenDevice = hOpenDevice;
  a.CloseDevice = hCloseDevice;
  a.GetDeviceDescriptor = hGetDeviceDescriptor;
  a.GetStringDescriptor = hGetStringDescriptor;
  a.GetPipeInfo = hGetPipeInfo;
  a.OpenPipe = hOpenPipe;
  a.SetupPipeQueue = hSetupPipeQueue;
  a.WritePipe = hWritePipe;
  a.ReadPipe = hReadPipe;
  return a;
}

// Puts the class triple at descriptor bytes 4 to 6 and the ids at bytes 8 to 11, low byte first,
// as a USB device descriptor lays them out.
FakeDevice halyardDevice(std::uint16_t vid, std::uint16_t pid, std::uint8_t cls = 0, std::uint8_t sub = 0,
                         std::uint8_t proto = 0, std::u16string manufacturer = u"") {
  FakeDevice d;
  d.descriptor[4] = cls;
  d.descriptor[5] = sub;
  d.descriptor[6] = proto;
  d.descriptor[8] = static_cast<std::uint8_t>(vid);
  d.descriptor[9] = static_cast<std::uint8_t>(vid >> 8);
  d.descriptor[10] = static_cast<std::uint8_t>(pid);
  d.descriptor[11] = static_cast<std::uint8_t>(pid >> 8);
  d.manufacturer = std::move(manufacturer);
  return d;
}

// A packet of n bytes whose first byte, taken as the program id, is set apart from the 0xA5
// filler.
Bytes packetOf(std::size_t n, std::uint8_t first = 0x07) {
  Bytes p(n, 0xA5);
  if (n) p[0] = first;
  return p;
}

// A second-library transport over the fake, open, kicked by device arrival.
struct HalyardRig {
  // Members are built in declaration order, so the fake is reset and the entry points exist before
  // the transport is constructed from them.
  HalyardEntryPoints api = fakeHalyard();
  FakeHost host;
  std::atomic<std::uint8_t> counter{0};
  HalyardTransport t{host, api, kVid, kPid, counter};
  HalyardRig() {
    // Lets kicks the host posts reach this transport; the transport is opened in the constructor,
    // so EXPECT is used there in place of ASSERT.
    host.kickTarget = &t;
    EXPECT_EQ(t.Open(), Transport::kOpened);
  }
};

// ---- tests ----------------------------------------------------------------

TEST(UsbFrames, BuildsTheHeader) {
  // The packet is laid after a 4-byte gap that Build fills in place; it returns the frame size,
  // here 4 + 4 = 8.
  Bytes f(8);
  const Bytes packet = {0x01, 0x00, 0x02, 0x03};
  std::copy(packet.begin(), packet.end(), f.begin() + 4);
  EXPECT_EQ(usbframe::Build(f.data(), 4, 0x00), 8u);
  // Header: byte 0x10, a Length of 0x0005 with the high byte first (the 4 packet bytes plus one),
  // then the Control byte 0x00 given to Build.
  EXPECT_EQ(f, (Bytes{0x10, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02, 0x03}));
}

// The first frame of the run carries Control 0x00 and the next 0x10; a
// packet sent while no device is there is logged, kept, and sent when the
// device arrives; empty and oversize packets are skipped.
TEST(KestrelTransportTest, FramesWaitForTheDeviceAndCountFromZero) {
  const KestrelEntryPoints api = fakeKestrel();
  FakeHost host;
  std::atomic<std::uint8_t> counter{0};
  // The transport keeps counting frames in counter, which starts at 0 so that the first frame
  // carries Control 0x00.
  KestrelTransport t(host, api, kVid, kPid, counter, 0);
  host.kickTarget = &t;
  ASSERT_EQ(t.Open(), Transport::kOpened);

  // Pushed before any device: the kick tries PipeOut once, gets ENODEV, and the frame stays
  // pending.
  host.Push({0x01, 0x00, 0x02, 0x03});
  t.TxKick();
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gK.lock);
    return gK.attempts == 1;
  }));
  EXPECT_TRUE(gK.taken.empty());

  // Both devices have the same pipes; only the product id tells them apart.
  KestrelDevice other = kestrelDevice(kVid, kPid + 1), dev = kestrelDevice(kVid, kPid);
  plugKestrel(&other);
  EXPECT_EQ(t.Current(), nullptr) << "another product id is never taken";
  plugKestrel(&dev);
  EXPECT_EQ(t.Current(), &dev);
  EXPECT_EQ(gK.openedPipes, (std::vector<std::uint32_t>{0, 2})) << "bulk pipes only, in index order";
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gK.lock);
    return gK.taken.size() == 1;
  }));
  // The pending frame is sent on arrival, still numbered 0x00.
  EXPECT_EQ(gK.taken[0], (Bytes{0x10, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02, 0x03}));

  host.Push({0x02, 0x00, 0x09});
  t.TxKick();
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gK.lock);
    return gK.taken.size() == 2;
  }));
  // The second frame carries Control 0x10: the count goes up by 0x10 per frame sent, and Length is
  // 3 + 1 = 4.
  EXPECT_EQ(gK.taken[1], (Bytes{0x10, 0x00, 0x04, 0x10, 0x02, 0x00, 0x09}));
  // The pending frame was logged at each try.
  int txLines = 0;
  // Counts log lines beginning with the first frame's header: one for the try with no device, one
  // for the send.
  for (const auto& l : host.Logged()) txLines += l.rfind("TX: 10 00 05", 0) == 0;
  EXPECT_EQ(txLines, 2);

  // Empty packets carry nothing and a packet the 16-bit Length cannot carry
  // is dropped and said; neither becomes a frame or takes a frame number.
  Bytes tooLong(lumo::kMaxTxPacket + 1, 0);
  // Sets the first byte to 0x42, the program id 66 quoted in the log line checked below.
  tooLong[0] = 0x42;
  host.Push({});
  host.Push(tooLong);
  host.Push({0x03, 0x00, 0x04});
  t.TxKick();
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gK.lock);
    return gK.taken.size() == 3;
  }));
  // Control is 0x20: the empty and the oversize packet took no frame number.
  EXPECT_EQ(gK.taken[2], (Bytes{0x10, 0x00, 0x04, 0x20, 0x03, 0x00, 0x04}));
  const auto logged = host.Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "MSG Kestrel: packet of 65535 bytes from program id 66 is too long for a frame and was dropped"),
            logged.end());

  // Another device leaving leaves the target in use; the target leaving
  // drops it.
  unplugKestrel(&other);
  // Removing a device that was never taken changes nothing.
  EXPECT_EQ(t.Current(), &dev);
  unplugKestrel(&dev);
  EXPECT_EQ(t.Current(), nullptr);
  t.Close();
  EXPECT_EQ(gK.terminated, 1);
  // The last state reported to the host is false, false once closed.
  EXPECT_EQ(host.States().back(), std::make_pair(false, false));
}

// One table of received buffers, run through both receive paths: the first
// library's data callback and the second's polled IN pipe.
TEST(UsbTransports, ReceivedBuffersTable) {
  // Each row is one received buffer and the (program id, packet) pairs expected from it in order;
  // each frame is Sync, a Length high byte first, Control, then Length minus one bytes whose first
  // is the program id.
  struct Row {
    const char* legend;
    Bytes buffer;
    std::vector<std::pair<int, Bytes>> delivered;
  } rows[] = {
      {"two frames", {0x10, 0x00, 0x02, 0x00, 0x07, 0x10, 0x00, 0x03, 0x00, 0x08, 0x09}, {{7, {0x07}}, {8, {0x08, 0x09}}}},
      {"a Length past the end drops the rest", {0x10, 0x00, 0x02, 0x00, 0x07, 0x10, 0x00, 0x09, 0x00, 0x08, 0x09}, {{7, {0x07}}}},
      {"a Length of 0 stops", {0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00, 0x07}, {}},
      {"a short remainder is dropped", {0x10, 0x00, 0x02, 0x00, 0x07, 0x10, 0x00, 0x02}, {{7, {0x07}}}},
      {"the Sync byte is not tested", {0xAA, 0x00, 0x02, 0x00, 0x05}, {{5, {0x05}}}},
      {"an empty packet reaches no one", {0x10, 0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0x06}, {{6, {0x06}}}},
  };
  // Each row builds its own fake, host and transport in both blocks, so nothing carries over
  // between rows or libraries.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    {
      const KestrelEntryPoints api = fakeKestrel();
      FakeHost host;
      std::atomic<std::uint8_t> counter{0};
      KestrelTransport t(host, api, kVid, kPid, counter, 0);
      ASSERT_EQ(t.Open(), Transport::kOpened);
      KestrelDevice dev = kestrelDevice(kVid, kPid);
      plugKestrel(&dev);
      // The buffer is taken from malloc because the data callback takes ownership and frees it.
      auto* buf = static_cast<std::uint8_t*>(std::malloc(r.buffer.size()));
      std::memcpy(buf, r.buffer.data(), r.buffer.size());
      gK.data(&dev, 0, buf, static_cast<std::uint32_t>(r.buffer.size()));  // frees buf
      EXPECT_EQ(host.Delivered(), r.delivered) << "first library";
      t.Close();
    }
    {
      const HalyardEntryPoints api = fakeHalyard();
      FakeHost host;
      std::atomic<std::uint8_t> counter{0};
      HalyardTransport t(host, api, kVid, kPid, counter);
      ASSERT_EQ(t.Open(), Transport::kOpened);
      FakeDevice dev = halyardDevice(kVid, kPid);
      // The arrival callback opens and takes the device, so the IN pipe can be read at the next
      // kick.
      gH.device(HALYARD_EVENT_ARRIVED, handle(&dev));
      gH.reads.push_back(r.buffer);
      // One receive kick reads the queued buffer from the IN pipe and parses it the same way as
      // the first library's callback.
      t.RxKick();
      EXPECT_EQ(host.Delivered(), r.delivered) << "second library";
      t.Close();
    }
  }
}

TEST(HalyardTransportTest, DeviceMatchingTable) {
  struct Row {
    const char* legend;
    FakeDevice dev;
    bool taken;
    // How often CloseDevice is expected during the arrival alone.
    int closes;  // closed again at once
  } rows[] = {
      {"expected ids", halyardDevice(kVid, kPid), true, 0},
      {"vendor class with a Qvx manufacturer", halyardDevice(0x1111, 0x2222, 0xFF, 0x01, 0x01, u"QvxTarget Ltd"), true, 0},
      {"Qvx in lower case", halyardDevice(0x1111, 0x2222, 0xFF, 0x01, 0x01, u"qvxTarget"), false, 1},
      {"Qvx but another class triple", halyardDevice(0x1111, 0x2222, 0xFF, 0x01, 0x02, u"Qvx"), false, 1},
      {"expected vendor, other product and class", halyardDevice(kVid, kPid + 1, 0x00, 0, 0, u"Qvx"), false, 1},
      {"too short a name", halyardDevice(0x1111, 0x2222, 0xFF, 0x01, 0x01, u"Qv"), false, 1},
  };
  rows[5].dev.manufacturer = u"Qv";
  FakeDevice unreadable = halyardDevice(kVid, kPid);
  unreadable.descriptorFails = true;
  FakeDevice unopenable = halyardDevice(kVid, kPid);
  unopenable.openFails = true;
  // The failing devices are added to a vector because the fields being set are not halyardDevice
  // parameters.
  std::vector<Row> all(std::begin(rows), std::end(rows));
  all.push_back({"descriptor cannot be read: closed again", unreadable, false, 1});
  all.push_back({"cannot be opened", unopenable, false, 0});
  for (Row& r : all) {
    SCOPED_TRACE(r.legend);
    const HalyardEntryPoints api = fakeHalyard();
    FakeHost host;
    std::atomic<std::uint8_t> counter{0};
    HalyardTransport t(host, api, kVid, kPid, counter);
    ASSERT_EQ(t.Open(), Transport::kOpened);
    // The arrival is played straight into the transport's callback, so matching has finished by
    // the next line.
    gH.device(HALYARD_EVENT_ARRIVED, handle(&r.dev));
    EXPECT_EQ(t.Current() != nullptr, r.taken);
    // A device that was opened but not taken is closed once; one that could not be opened is never
    // closed.
    EXPECT_EQ(r.dev.closes, r.closes);
    EXPECT_EQ(r.dev.open, r.taken) << "a device not taken is not left open";
    // A taken device reports true, true to the host; a device not taken leaves the reported state
    // unset or other than that pair.
    EXPECT_EQ(!host.States().empty() && host.States().back() == std::make_pair(true, true), r.taken);
    t.Close();
  }
}

// With 64-byte packets a frame of 60 bytes is one write and a frame of 64 is
// followed by a zero-length write; a refused write stays pending.
TEST(HalyardTransportTest, ZeroLengthPacketAndPendingRetry) {
  HalyardRig rig;
  FakeHost& host = rig.host;
  HalyardTransport& t = rig.t;
  // 56 bytes plus the 4-byte header makes a 60-byte frame, below the 64-byte packet size, so no
  // zero-length write follows.
  host.Push(packetOf(56));  // before any device: waits
  t.TxKick();
  FakeDevice dev = halyardDevice(kVid, kPid);
  gH.device(HALYARD_EVENT_ARRIVED, handle(&dev));
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gH.lock);
    return gH.writes.size() == 1;
  }));
  EXPECT_EQ(gH.writes[0].size(), 60u);

  host.Push(packetOf(60));
  t.TxKick();
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gH.lock);
    return gH.writes.size() == 3;
  }));
  // 60 bytes make a 64-byte frame, one full packet, so a zero-length write has to follow; byte 3
  // is the second frame's Control, 0x10.
  EXPECT_EQ(gH.writes[1].size(), 64u);
  EXPECT_EQ(gH.writes[1][3], 0x10);
  EXPECT_TRUE(gH.writes[2].empty()) << "zero-length packet after a full last packet";

  {
    std::lock_guard<std::mutex> g(gH.lock);
    // From now on writes fail with EAGAIN and are not recorded.
    gH.writeResult = EAGAIN;
  }
  host.Push(packetOf(5, 0x09));
  t.TxKick();
  // Every kick logs the frame it tries, so a second kick may log it again.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& l : host.Logged())
      if (l.rfind("TX: 10 00 06 20", 0) == 0) return true;
    return false;
  }));
  {
    std::lock_guard<std::mutex> g(gH.lock);
    gH.writeResult = 0;
    // Still three: the refused frame was not recorded.
    EXPECT_EQ(gH.writes.size(), 3u);
  }
  // Signalling progress on the OUT queue makes the transport retry the pending frame.
  gH.outQueue(nullptr);  // the queue progressed: the pending frame goes
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> g(gH.lock);
    return gH.writes.size() == 4;
  }));
  // Control is still 0x20, so the retry sent the same frame and the refusal used no frame number.
  EXPECT_EQ(gH.writes[3][3], 0x20) << "the same frame, counter unchanged";
  t.Close();
}

TEST(HalyardTransportTest, RemovalReadsAndPipeFaults) {
  std::vector<std::string> boxes;
  // Message boxes are turned into captions the test can compare, and debug output is silenced;
  // both hooks are reset at the end.
  errorbox::SetMessageBoxHook([&](const std::string& caption, const std::string&) { boxes.push_back(caption); });
  errorbox::SetDebugOutputHook([](const std::string&) {});
  HalyardRig rig;
  FakeHost& host = rig.host;
  HalyardTransport& t = rig.t;
  FakeDevice dev = halyardDevice(kVid, kPid), other = halyardDevice(kVid, kPid);
  gH.device(HALYARD_EVENT_ARRIVED, handle(&dev));
  // A second device with the same ids arrives while one is current.
  gH.device(HALYARD_EVENT_ARRIVED, handle(&other));
  EXPECT_EQ(t.Current(), handle(&dev)) << "the first device stays current";
  EXPECT_FALSE(other.open);

  // An empty read ends the round instead of spinning; the next kick goes on.
  gH.reads = {Bytes{}, Bytes{0x10, 0x00, 0x02, 0x00, 0x07}};
  // The queued empty read ends the round, so the frame behind it is read only at the next kick.
  t.RxKick();
  EXPECT_EQ(gH.readCalls, 1);
  EXPECT_TRUE(host.Delivered().empty());
  t.RxKick();
  EXPECT_EQ(host.Delivered().size(), 1u);
  // A signal on the IN queue does not read at once; it posts a receive kick to the host, which
  // counts it.
  gH.inQueue(nullptr);
  EXPECT_EQ(host.RxKicks(), 1) << "IN queue progress posts a receive kick";

  gH.device(HALYARD_EVENT_REMOVED, handle(&other));
  EXPECT_EQ(t.Current(), handle(&dev)) << "another device leaving keeps the target";
  gH.device(HALYARD_EVENT_REMOVED, handle(&dev));
  EXPECT_EQ(t.Current(), nullptr);
  // Removing the current device closes it once.
  EXPECT_EQ(dev.closes, 1);

  // A device whose OUT pipe does not open: the box says so, and frames wait
  // instead of going to a pipe that is not there.
  FakeDevice broken = halyardDevice(kVid, kPid);
  // Pipe 0 is the OUT pipe, so transmission has no pipe for this device while it is still taken.
  broken.failOpenPipe = 0;
  gH.device(HALYARD_EVENT_ARRIVED, handle(&broken));
  EXPECT_EQ(t.Current(), handle(&broken));
  EXPECT_EQ(boxes, (std::vector<std::string>{"Cannot open TX pipe"}));
  host.Push(packetOf(3));
  t.TxKick();
  // Close waits for the transmit thread, so by the next check the kick has been handled and still
  // nothing was written.
  t.Close();  // the transmit thread has handled the kick once it ended
  EXPECT_TRUE(gH.writes.empty());
  errorbox::SetMessageBoxHook(nullptr);
  errorbox::SetDebugOutputHook(nullptr);
}

// Answers that arrive as fast as they are read must not hold the main
// thread: a kick reads a bounded round and posts the next one, which comes
// after whatever else the main thread has to do; an IN pipe read empty
// posts none. Nothing is lost or reordered across rounds.
TEST(HalyardTransportTest, AFloodOfAnswersIsReadInBoundedRounds) {
  HalyardRig rig;
  FakeHost& host = rig.host;
  HalyardTransport& t = rig.t;
  FakeDevice dev = halyardDevice(kVid, kPid);
  gH.device(HALYARD_EVENT_ARRIVED, handle(&dev));
  // 250 frames, more than one bounded round can read, so several rounds are needed.
  constexpr int kFrames = 250;
  {
    std::lock_guard<std::mutex> g(gH.lock);
    for (int i = 0; i < kFrames; ++i) gH.reads.push_back(Bytes{0x10, 0x00, 0x03, 0x00, 0x07, std::uint8_t(i)});
  }
  int rounds = 0;
  // At most 10 rounds, so a transport that never finishes fails the test in place of looping
  // forever.
  for (int kicks = 0; rounds < 10 && static_cast<int>(host.Delivered().size()) < kFrames; ++rounds) {
    t.RxKick();
    // Cumulative bound: after round r at most kRxPasses times r + 1 reads can have happened.
    EXPECT_LE(gH.readCalls, HalyardTransport::kRxPasses * (rounds + 1)) << "round " << rounds << " read without bound";
    if (static_cast<int>(host.Delivered().size()) < kFrames)
      EXPECT_EQ(host.RxKicks(), ++kicks) << "a round that stopped with data left posts the next kick";
  }
  // At least three rounds shows that no single kick read the whole flood.
  EXPECT_GE(rounds, 3);
  const auto delivered = host.Delivered();
  ASSERT_EQ(delivered.size(), std::size_t(kFrames));
  // Each frame's second byte is its index, so this checks order across rounds as well as count.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(delivered[i].second, (Bytes{0x07, std::uint8_t(i)})) << i;
  const int kicks = host.RxKicks();
  // Every frame has been read, so this kick finds the IN pipe empty.
  t.RxKick();
  EXPECT_EQ(host.RxKicks(), kicks) << "an empty IN pipe posts no kick";
  t.Close();
}

// Close waits for a transmit thread that overstays its 10 s (shortened
// here): it says so and still waits, so the library is never ended under a
// call still running in it.
TEST(HalyardTransportTest, CloseWaitsForAnOverstayingTransmitThread) {
  const HalyardEntryPoints api = fakeHalyard();
  FakeHost host;
  std::atomic<std::uint8_t> counter{0};
  // The last argument shortens the wait for the transmit thread to 50 ms.
  HalyardTransport t(host, api, kVid, kPid, counter, 50);
  host.kickTarget = &t;
  ASSERT_EQ(t.Open(), Transport::kOpened);
  FakeDevice dev = halyardDevice(kVid, kPid);
  gH.device(HALYARD_EVENT_ARRIVED, handle(&dev));
  {
    std::lock_guard<std::mutex> g(gH.lock);
    // Holds the next write inside WritePipe, so the transmit thread stays busy in the library.
    gH.holdWrites = true;
  }
  host.Push(packetOf(4));
  t.TxKick();
  // The logged frame shows the transmit thread has reached the write and is now held there.
  ASSERT_TRUE(waitUntil([&] { return host.Logged().size() == 1; })) << "the frame is on its way";
  // Close runs on another thread because it blocks until the held write is released.
  auto closed = std::async(std::launch::async, [&] { t.Close(); });
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& l : host.Logged())
      if (l.find("did not end in time") != std::string::npos) return true;
    return false;
  }));
  // After the overstay message Close has still not returned.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "Close still waits";
  {
    std::lock_guard<std::mutex> g(gH.lock);
    gH.holdWrites = false;
  }
  gH.released.notify_all();
  // Once released, the held write finishes, Close returns, and the frame counts as written.
  closed.get();
  EXPECT_EQ(gH.writes.size(), 1u);
}

}  // namespace
