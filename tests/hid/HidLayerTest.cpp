// The HID device layer against the simulated target: finding and matching
// devices, share modes, and an opened device's reads, writes and close.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <latch>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "Deadline.h"
#include "HidDevice.h"
#include "HidIo.h"
#include "HidNotify.h"
#include "HidTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string Name(const plat::NotifyDeviceEntry* e) {
  return e ? e->DevicePath.substr(e->DevicePath.rfind('/') + 1) : "";
}

// "kind name vid:pid:version handle?" per callback.
struct HidEvents : Recorder {
  void operator()(int kind, plat::NotifyDeviceEntry* e, const plat::HidDeviceInfo* info) {
    std::string line = std::to_string(kind);
    if (e) line += " " + Name(e);
    if (info) {
      char ids[32];
      std::snprintf(ids, sizeof ids, " %04X:%04X:%04X", info->VendorId, info->ProductId, info->Version);
      line += ids;
    }
    if (e && kind == plat::kHidArrived) line += e->Handle >= 0 ? " open" : " closed";
    if (info && kind == plat::kHidOpenFailed) line += " e" + std::to_string(info->OpenError);
    Add(line);
  }
};

const std::vector<plat::HidDeviceMatch> kVendorPageShared = {
    {0, 0, plat::HidDeviceMatch::kShared, 0xFF58, 0}};

// The "HidNot:" traces of one device.
std::vector<std::string> HidNotTraces(Recorder& traces, const std::string& path) {
  std::vector<std::string> mine;
  for (const auto& l : traces.Lines())
    if (l.rfind("HidNot:", 0) == 0 && l.find("[" + path + "]") != std::string::npos) mine.push_back(l);
  return mine;
}

// Watches for the table's devices, recording their events and traces.
int Watch(const std::vector<plat::HidDeviceMatch>& table, HidEvents& ev, Recorder& traces,
          std::unique_ptr<plat::HidNotifier>& n) {
  return plat::HidNotifier::Init(table, {}, std::ref(ev), n, [&traces](const std::string& l) { traces.Add(l); });
}

// Other pauses between the tries to open a device, for one test.
struct RetryPauses {
  explicit RetryPauses(std::vector<unsigned> pauses) { plat::HidSetOpenRetryPausesMs(std::move(pauses)); }
  ~RetryPauses() { plat::HidSetOpenRetryPausesMs({}); }
};

TEST(HidNotify, ListsMatchingDevicesThenFollowsThem) {
  TempHidDir dir;
  HidTarget a, other, b;
  auto oa = dir.Device("hid0");
  oa.Version = 0x0213;
  auto oo = dir.Device("hid1");
  oo.UsagePage = 0x0001;  // not wanted
  ASSERT_TRUE(a.Start(oa));
  ASSERT_TRUE(other.Start(oo));
  HidEvents ev;
  std::unique_ptr<plat::HidNotifier> n;
  ASSERT_EQ(plat::HidNotifier::Init(kVendorPageShared, {}, std::ref(ev), n), 0);
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 hid0 1234:5678:0213 open", "2"}));

  auto ob = dir.Device("hid2");
  ob.VendorId = 0x0B0E;
  ASSERT_TRUE(b.Start(ob));
  ASSERT_TRUE(ev.WaitFor(1));
  a.Unplug();
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 hid2 0B0E:5678:0100 open", "0 hid0"}));
  // Back again: a new arrival.
  ASSERT_TRUE(a.Plug());
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 hid0 1234:5678:0213 open"}));
  // The end reports every listed device as gone, the unwanted one too.
  n->Terminate();
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"0 hid1", "0 hid2", "0 hid0"}));
}

// Share modes, and opens that fail: a device that cannot be opened when it
// arrives (a node udev has not yet given its mode, a device not ready for
// its first opens; here: opens the simulated device refuses) is tried again
// a few times; only the last failed try is traced, and for a matching
// device told as kind 3 (after the listing). A device that refuses even
// the first look is matched by the ids the system gives without opening
// it (version unknown: 0).
TEST(HidNotify, ShareModesAndOpenFailures) {
  const int tries = int(plat::HidOpenRetryPausesMs().size()) + 1;
  ASSERT_GE(tries, 3);
  struct Row {
    const char* legend;
    std::uint8_t flags;
    bool held;
    int openLimit;
    bool heldShared;       // the test holds it shared before the arrival
    std::set<int> refuse;  // opens the device refuses, by number
    std::vector<std::string> events;
    int refused;        // opens refused in all; -1: one a try
    const char* trace;  // "" for none
    bool denied = false;                // its opens are refused: permission denied
    std::uint16_t usagePage = 0xFF58;  // the table's
  } rows[] = {
      {"held exclusively elsewhere: kind 3 by its system ids after the last try", plat::HidDeviceMatch::kShared,
       true, -1, false, {}, {"2", "3 hid0 1234:5678:0000 e16"}, -1, "HidNot: CreateFile(shared) failed 0x10=16 ["},
      {"permission denied: kind 3 by its system ids after the last try", plat::HidDeviceMatch::kShared, false, -1,
       false, {}, {"2", "3 hid0 1234:5678:0000 e13"}, -1, "HidNot: CreateFile(shared) failed 0xD=13 [", true},
      {"held, not the table's by what the system tells: ignored after the last try", plat::HidDeviceMatch::kShared,
       true, -1, false, {}, {"2"}, -1, "HidNot: CreateFile(shared) failed 0x10=16 [", false, 0x0001},
      {"denied, not the table's: ignored after the last try", plat::HidDeviceMatch::kShared, false, -1, false, {},
       {"2"}, -1, "HidNot: CreateFile(shared) failed 0xD=13 [", true, 0x0001},
      {"report without opening", plat::HidDeviceMatch::kNoOpen, false, -1, false, {},
       {"1 hid0 1234:5678:0100 closed", "2"}, 0, ""},
      {"exclusive row, free device", 0, false, -1, false, {}, {"1 hid0 1234:5678:0100 open", "2"}, 0, ""},
      {"exclusive row, open shared elsewhere: opened shared", 0, false, -1, true, {},
       {"1 hid0 1234:5678:0100 open", "2"}, 1, ""},
      {"matching but cannot be opened: kind 3 after the last try", plat::HidDeviceMatch::kShared, false, 1, false,
       {}, {"2", "3 hid0 1234:5678:0100 e16"}, -1, "HidNot: CreateFile(exclusive) failed 0x10=16 ["},
      {"refused at its first two looks: opened at the third try", plat::HidDeviceMatch::kShared, false, -1, false,
       {0, 1}, {"2", "1 hid0 1234:5678:0100 open"}, 2, ""},
      {"matching, its open refused once: opened at the next try", plat::HidDeviceMatch::kShared, false, -1, false,
       {1}, {"2", "1 hid0 1234:5678:0100 open"}, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    TempHidDir dir;
    HidTarget t;
    auto o = dir.Device("hid0");
    o.Held = r.held;
    o.OpenLimit = r.openLimit;
    o.RefuseOpens = r.refuse;
    o.Denied = r.denied;
    o.UsagePage = r.usagePage;
    ASSERT_TRUE(t.Start(o));
    int mine = -1;
    if (r.heldShared) {
      ASSERT_EQ(plat::HidOpenPath(t.Path(), plat::HidShare::Shared, mine), 0);
    }
    HidEvents ev;
    Recorder traces;
    std::unique_ptr<plat::HidNotifier> n;
    ASSERT_EQ(Watch({{0, 0, r.flags, 0xFF58, 0}}, ev, traces, n), 0);
    const int refused = r.refused < 0 ? tries : r.refused;
    if (*r.trace) {
      ASSERT_TRUE(t.WaitUntil([&](const HidTarget::Stats& s) { return s.Refused >= refused; }));
      ASSERT_TRUE(qhtest::waitUntil([&] { return !HidNotTraces(traces, t.Path()).empty(); }));
    }
    ASSERT_TRUE(ev.WaitFor(r.events.size()));
    EXPECT_EQ(ev.Take(), r.events);
    EXPECT_EQ(t.Snapshot().Refused, refused);
    const auto told = HidNotTraces(traces, t.Path());
    if (*r.trace) {
      EXPECT_EQ(told, (std::vector<std::string>{r.trace + t.Path() + "]\n"}));
    } else {
      EXPECT_EQ(told, std::vector<std::string>{});
    }
    if (r.legend == rows[5].legend) {
      // Opened exclusively: nobody else gets in, not even shared.
      int other = -1;
      EXPECT_EQ(plat::HidOpenPath(t.Path(), plat::HidShare::Shared, other), EBUSY);
    }
    n.reset();
    plat::HidCloseFd(mine);
  }
}

// A device the first look could not open in any of its tries (udev had
// not yet given it its mode; here: refused permission, then held
// elsewhere) is told once for its arrival, and looked at again each time
// its node changes, until it opens.
TEST(HidNotify, DeviceNotLetInIsLookedAtAgainWhenItsNodeChanges) {
  RetryPauses pauses({0});
  TempHidDir dir;
  HidTarget t;
  auto o = dir.Device("hid0");
  o.Denied = true;
  ASSERT_TRUE(t.Start(o));
  HidEvents ev;
  std::unique_ptr<plat::HidNotifier> n;
  ASSERT_EQ(plat::HidNotifier::Init(kVendorPageShared, {}, std::ref(ev), n), 0);
  ASSERT_TRUE(t.WaitUntil([](const HidTarget::Stats& s) { return s.Refused >= 2; })) << "both tries";
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"2", "3 hid0 1234:5678:0000 e13"}));
  // A change whose tries fail again is not told a second time.
  t.Deny(false);
  t.Hold(true);
  ASSERT_EQ(chmod(t.Path().c_str(), 0666), 0);
  ASSERT_TRUE(t.WaitUntil([](const HidTarget::Stats& s) { return s.Refused >= 4; })) << "a new round of tries";
  t.Hold(false);
  ASSERT_EQ(chmod(t.Path().c_str(), 0660), 0);
  ASSERT_TRUE(ev.WaitFor(1));
  // Once told, further changes are not news.
  ASSERT_EQ(chmod(t.Path().c_str(), 0600), 0);
  t.Unplug();
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 hid0 1234:5678:0100 open", "0 hid0"}));
  EXPECT_EQ(t.Snapshot().Refused, 4);
}

// A device whose tries go on: its removal ends them, and so does the end
// of the watching; a change of its node meanwhile starts no open of its
// own. Each happens at the device's second refusal, before the next try.
TEST(HidNotify, TriesEndWithTheDeviceOrTheWatchingAndAChangeStartsNoOpen) {
  struct Row {
    const char* legend;
    std::vector<unsigned> pauses;
    bool remove;  // else: a change, then the end of the watching
  } rows[] = {
      {"removed: no further try, nothing traced", {0, 0, 0, 0, 0}, true},
      {"changed, then the watching ends: nothing more", {0, 3600000}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    RetryPauses pauses(r.pauses);
    TempHidDir dir;
    HidTarget t, other;
    auto o = dir.Device("hid0");
    o.Held = true;
    const std::string path = o.Dir + "/" + o.Name;
    o.OnRefusal = [&](int refusals) {
      if (refusals != 2) return;
      if (r.remove) {
        unlink(path.c_str());
      } else {
        chmod(path.c_str(), 0660);
      }
    };
    ASSERT_TRUE(t.Start(o));
    HidEvents ev;
    Recorder traces;
    std::unique_ptr<plat::HidNotifier> n;
    ASSERT_EQ(Watch(kVendorPageShared, ev, traces, n), 0);
    ASSERT_TRUE(t.WaitUntil([](const HidTarget::Stats& s) { return s.Refused >= 2; }));
    if (r.remove) {
      ASSERT_TRUE(ev.WaitFor(2));
      EXPECT_EQ(ev.Take(), (std::vector<std::string>{"2", "0 hid0"}));
    } else {
      // A device that arrives after the change is told after it was seen.
      ASSERT_TRUE(other.Start(dir.Device("hid1")));
      ASSERT_TRUE(ev.WaitFor(2));
      EXPECT_EQ(ev.Take(), (std::vector<std::string>{"2", "1 hid1 1234:5678:0100 open"}));
      EXPECT_EQ(t.Snapshot().Refused, 2) << "the change opened the device";
    }
    n.reset();  // returns at once: the next try is not waited for
    EXPECT_EQ(t.Snapshot().Refused, 2);
    EXPECT_EQ(HidNotTraces(traces, path), std::vector<std::string>{});
  }
}

// A node under a HID name that is no HID device (the hidraw path: a
// character device that knows no HID requests) is passed over with a trace.
TEST(HidNotify, NodeThatIsNoHidDeviceIsPassedOver) {
  TempHidDir dir;
  const std::string path = dir.path() + "/hid5";
  ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
  HidEvents ev;
  Recorder traces;
  std::unique_ptr<plat::HidNotifier> n;
  ASSERT_EQ(Watch(kVendorPageShared, ev, traces, n), 0);
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"2"}));
  const auto lines = traces.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HidNot: HidD_GetAttributes failed 0x19=25 [" + path + "]\n"),
            lines.end());
}

// hidraw has no share modes: ours is an advisory lock on the node, taken
// here on a private character device (making one needs root).
TEST(HidIo, ShareModesAmongOurOwnOpeners) {
  TempHidDir dir;
  const std::string node = dir.path() + "/hidraw9";
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no rights to make a device node";
  struct Row {
    const char* legend;
    plat::HidShare first, second;
    int result;
  } rows[] = {
      {"shared, shared", plat::HidShare::Shared, plat::HidShare::Shared, 0},
      {"shared, exclusive", plat::HidShare::Shared, plat::HidShare::Exclusive, EBUSY},
      {"exclusive, shared", plat::HidShare::Exclusive, plat::HidShare::Shared, EBUSY},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    int a = -1, b = -1;
    ASSERT_EQ(plat::HidOpenPath(node, r.first, a), 0);
    EXPECT_EQ(plat::HidOpenPath(node, r.second, b), r.result);
    plat::HidCloseFd(a);
    plat::HidCloseFd(b);
  }
  int a = -1;
  ASSERT_EQ(plat::HidOpenPath(node, plat::HidShare::Exclusive, a), 0) << "the lock goes with the last close";
  plat::HidCloseFd(a);
}

// What the system tells of a node without opening it: a hidraw node's
// sysfs folder (here under a private root), and the simulated device's
// files beside its socket.
TEST(HidIo, SystemTellsIdsAndDescriptorWithoutAnOpen) {
  TempHidDir dir;
  struct SysfsRoot {
    explicit SysfsRoot(const std::string& root) { plat::HidSetSysfsRoot(root); }
    ~SysfsRoot() { plat::HidSetSysfsRoot({}); }
  } root(dir.path() + "/sys");
  HidTargetOptions o = dir.Device("hid0");
  o.UsagePage = 0x000B;
  const Bytes descriptor = HidTargetDescriptor(o);
  struct Row {
    const char* legend;
    const char* uevent;  // nullptr: no file
    bool withDescriptor;
    int vendorId, productId;  // -1: the look fails
  } rows[] = {
      {"ids and descriptor", "DRIVER=hid-generic\nHID_ID=0003:00000B0E:00009330\nHID_NAME=Board\n", true, 0x0B0E,
       0x9330},
      {"no uevent", nullptr, true, -1, -1},
      {"no HID_ID line", "DRIVER=hid-generic\n", true, -1, -1},
      {"ids beyond 16 bits", "HID_ID=0003:00010B0E:00009330\n", true, -1, -1},
      {"no descriptor", "HID_ID=0003:00000B0E:00009330\n", false, -1, -1},
  };
  const std::string folder = dir.path() + "/sys/class/hidraw/hidraw7/device";
  ASSERT_EQ(plat::HidSystemDir("/dev/hidraw7"), folder);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (r.uevent) std::ofstream(folder + "/uevent") << r.uevent;
    if (r.withDescriptor)
      std::ofstream(folder + "/report_descriptor", std::ios::binary)
          .write(reinterpret_cast<const char*>(descriptor.data()), std::streamsize(descriptor.size()));
    plat::HidAttributes a;
    Bytes d;
    const int e = plat::HidSystemInfo("/dev/hidraw7", a, d);
    if (r.vendorId < 0) {
      EXPECT_NE(e, 0);
      continue;
    }
    ASSERT_EQ(e, 0);
    EXPECT_EQ(a.VendorId, r.vendorId);
    EXPECT_EQ(a.ProductId, r.productId);
    EXPECT_EQ(d, descriptor);
  }
  // The simulated device, though it refuses every open.
  HidTarget t;
  o.Denied = true;
  o.VendorId = 0x0B0E;
  o.ProductId = 0x9350;
  ASSERT_TRUE(t.Start(o));
  int fd = -1;
  EXPECT_EQ(plat::HidOpenPath(t.Path(), plat::HidShare::Shared, fd), EACCES);
  plat::HidAttributes a;
  Bytes d;
  ASSERT_EQ(plat::HidSystemInfo(t.Path(), a, d), 0);
  EXPECT_EQ(a.VendorId, 0x0B0E);
  EXPECT_EQ(a.ProductId, 0x9350);
  EXPECT_EQ(d, descriptor);
  t.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.hid0.device")) << "the simulator leaves nothing behind";
}

TEST(HidNotify, FurtherClassesComeFirstWithoutInfo) {
  TempHidDir dir;
  TempHidDir extra;  // a second directory; QUAYHOLD_HID_DIR now names it
  setenv("QUAYHOLD_HID_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(symlink("/dev/null", (extra.path() + "/COM3").c_str()), 0);
  HidTarget t;
  ASSERT_TRUE(t.Start(dir.Device("hid0")));
  HidEvents ev;
  std::unique_ptr<plat::HidNotifier> n;
  ASSERT_EQ(plat::HidNotifier::Init(kVendorPageShared, {plat::NotifyClass{extra.path(), {"COM"}, true}},
                                    std::ref(ev), n),
            0);
  ASSERT_TRUE(ev.WaitFor(3));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 COM3 closed", "1 hid0 1234:5678:0100 open", "2"}));
}

// An opened device on a simulated target: the fixture opens the node as
// the notification would and hands it to HidOpen.
class HidDeviceTest : public ::testing::Test {
 protected:
  TempHidDir dir;
  HidTarget target;
  int fd = -1;
  plat::HidDevicePtr device;

  void SetUp() override { alive = plat::HidReportsAlive(); }
  void TearDown() override {
    plat::HidClose(device);
    plat::HidCloseFd(fd);
    EXPECT_EQ(plat::HidReportsAlive(), alive) << "a report was left behind";
  }
  void Open(HidTargetOptions o, plat::HidDataCallback cb = {}) {
    o.Answer = false;
    ASSERT_TRUE(target.Start(o));
    ASSERT_EQ(plat::HidOpenPath(target.Path(), plat::HidShare::Shared, fd), 0);
    ASSERT_EQ(plat::HidOpen(device, fd, 10, std::move(cb), 0x77), plat::kHidOk);
  }
  std::size_t alive = 0;
};

TEST_F(HidDeviceTest, CapabilitiesFromTheDescriptor) {
  auto o = dir.Device("hid0");
  o.InLength = 300;  // longer than any fixed 256-byte buffer
  o.OutLength = 40;
  o.ReportId = 9;
  Open(o);
  plat::HidCaps c;
  ASSERT_EQ(plat::HidGetCaps(device.get(), &c), plat::kHidOk);
  EXPECT_EQ(c.InputReportLength, 301);
  EXPECT_EQ(c.OutputReportLength, 41);
  EXPECT_EQ(c.InputReportId, 9);
  EXPECT_EQ(c.OutputReportId, 9);
  EXPECT_GE(c.InputBufferCount, 10u);
}

TEST_F(HidDeviceTest, WithoutADevice) {
  plat::HidCaps c;
  Bytes buf(8);
  EXPECT_EQ(plat::HidGetCaps(nullptr, &c), plat::kHidInvalidHandle);
  EXPECT_EQ(plat::HidRead(nullptr, 8, buf.data()), plat::kHidInvalidHandle);
  EXPECT_EQ(plat::HidFlush(nullptr), plat::kHidInvalidHandle);
  EXPECT_EQ(plat::HidWrite(nullptr, plat::HidAllocReport(8)), plat::kHidInvalidHandle);  // and it is freed
  plat::HidDevicePtr d;
  EXPECT_EQ(plat::HidOpen(d, -1, 10, {}, 0), plat::kHidInvalidHandle);
  EXPECT_FALSE(d);
}

// Three reports that arrive together are one read: the callback comes once
// and HidRead hands them out one by one.
TEST_F(HidDeviceTest, BurstOfReportsIsOneReadTakenOneByOne) {
  std::latch firstTaken(1), burstSent(1);
  Recorder calls;
  std::vector<int> answers;
  Bytes got;
  auto o = dir.Device("hid0");
  o.InLength = 8;
  Open(o, [&](plat::HidInput& in, std::uintptr_t user, int status) {
    Bytes r(9);
    if (user != 0x77 || status != plat::kHidMoreData) calls.Add("bad arguments");
    if (calls.Lines().empty()) {
      // The first read: take it, then hold the reader while the burst is queued.
      answers.push_back(in.Read(9, r.data()));
      calls.Add("first");
      firstTaken.count_down();
      burstSent.wait();
      return;
    }
    answers.push_back(in.Read(8, r.data()));  // wrong length: nothing taken
    int a;
    while ((a = in.Read(9, r.data())) == plat::kHidMoreData || a == plat::kHidOk) {
      answers.push_back(a);
      got.insert(got.end(), r.begin(), r.end());
    }
    answers.push_back(a);
    calls.Add("burst");
  });
  target.SendReports({{0xA0}});
  firstTaken.wait();
  // Short reports, as a device without ids may send: the id byte 0 goes in
  // front and zeros fill the rest.
  target.SendReports({{1, 2, 3, 4, 5, 6, 7, 8}, {9}, {10, 11}});
  burstSent.count_down();
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"first", "burst"}));
  EXPECT_EQ(answers, (std::vector<int>{plat::kHidOk, plat::kHidInvalidParameter, plat::kHidMoreData,
                                       plat::kHidMoreData, plat::kHidOk, plat::kHidNoMoreItems}));
  EXPECT_EQ(got, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 0, 0, 0}));
  plat::HidClose(device);  // the reader thread calls into this test's locals
}

TEST_F(HidDeviceTest, ReportsWithIdsKeepTheirId) {
  Recorder calls;
  Bytes got;
  auto o = dir.Device("hid0");
  o.InLength = 4;
  o.ReportId = 3;
  Open(o, [&](plat::HidInput& in, std::uintptr_t, int) {
    Bytes r(5);
    while (in.Read(5, r.data()) != plat::kHidNoMoreItems) got.insert(got.end(), r.begin(), r.end());
    calls.Add("read");
  });
  target.SendReports({{3, 1, 2, 3, 4}});
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(got, (Bytes{3, 1, 2, 3, 4}));
  plat::HidClose(device);  // the reader thread calls into this test's locals
}

TEST_F(HidDeviceTest, WritesArriveInOrderAndCloseFreesWhatIsPending) {
  auto o = dir.Device("hid0");
  o.OutLength = 4;
  Open(o);
  for (int i = 0; i < 50; ++i) {
    auto r = plat::HidAllocReport(5);
    ASSERT_TRUE(r);
    r->Data()[1] = std::uint8_t(i);
    ASSERT_EQ(plat::HidWrite(device.get(), std::move(r)), plat::kHidOk);
  }
  ASSERT_TRUE(target.WaitUntil([](const HidTarget::Stats& s) { return s.ReportsIn >= 50; }));
  const auto s = target.Snapshot();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(s.Reports[std::size_t(i)], (Bytes{0, std::uint8_t(i), 0, 0, 0}));
  // A pile of writes still queued or in flight when the device closes:
  // none of them outlives the close (the fixture checks the count).
  for (int i = 0; i < 2000; ++i) plat::HidWrite(device.get(), plat::HidAllocReport(5));
  plat::HidClose(device);
  EXPECT_EQ(plat::HidReportsAlive(), alive);
}

// A data callback that blocks past the 10 s join limit: the close returns
// without it, and what the reader thread still uses stays alive until it
// ends (it then finds the queues emptied, not freed memory).
TEST_F(HidDeviceTest, CloseLeavesAThreadThatOverrunsItsJoinLimitWhatItUses) {
  // Owned by the callback too: the reader thread, left running, never
  // touches this test's stack, which the fixture's end reuses.
  struct Shared {
    std::latch entered{1}, release{1};
    std::promise<int> lateRead;
    bool first = true;
  };
  auto shared = std::make_shared<Shared>();
  auto late = shared->lateRead.get_future();
  auto o = dir.Device("hid0");
  o.InLength = 4;
  Open(o, [shared](plat::HidInput& in, std::uintptr_t, int) {
    if (!shared->first) return;
    shared->first = false;
    shared->entered.count_down();
    shared->release.wait();
    Bytes r(5);
    shared->lateRead.set_value(in.Read(5, r.data()) == plat::kHidNoMoreItems ? 0 : in.Read(5, r.data()));
  });
  target.SendReports({{1, 2, 3, 4}, {5, 6, 7, 8}});
  shared->entered.wait();
  plat::HidDevicePtr d = std::move(device);
  plat::HidClose(d);  // waits 10 s for the reader, then leaves it
  shared->release.count_down();
  ASSERT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(late.get(), 0) << "the queues were emptied by the close and are still there";
}

TEST_F(HidDeviceTest, DeviceGoneUnderReadsAndWritesClosesCleanly) {
  auto o = dir.Device("hid0");
  o.OutLength = 4;
  Recorder calls;
  Open(o, [&](plat::HidInput&, std::uintptr_t, int) { calls.Add("read"); });
  target.Unplug();  // the connection breaks: reads and writes fail and pause
  for (int i = 0; i < 20; ++i) plat::HidWrite(device.get(), plat::HidAllocReport(5));
  plat::HidClose(device);
  EXPECT_TRUE(calls.Lines().empty());
}

// A device that takes a write and never answers it in time (its answer
// lost, late, or the device stuck): the write fails once the kernel's time
// for an output report is over, the report is dropped after the pause and
// never written again, and the next report goes. A device that numbers its
// writes has a late answer thrown away, so the next write hears its own
// (here: refused, not taken). An older device, which numbers nothing, is
// answered in order as ever. The device is the test's end of a socket pair.
TEST(HidDeviceAnswers, UnansweredWriteIsDroppedAndALateAnswerMeetsNoOtherWrite) {
  struct Waits {
    Waits() {
      plat::HidSetFailurePauseMs(20);
      plat::HidSetAnswerLimitMs(100);
    }
    ~Waits() {
      plat::HidSetFailurePauseMs(2000);
      plat::HidSetAnswerLimitMs(5000);
    }
  } waits;
  struct Row {
    const char* legend;
    std::uint8_t infoType;  // what the device answers to the query
  } rows[] = {{"a device that numbers writes", plat::kSimNumberedInfo}, {"an older device", plat::kSimInfo}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    const bool numbered = row.infoType == plat::kSimNumberedInfo;
    struct Pair {
      int fd[2] = {-1, -1};
      ~Pair() {
        plat::HidCloseFd(fd[0]);
        plat::HidCloseFd(fd[1]);
      }
    } pair;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.fd), 0);
    const int ours = pair.fd[0], device = pair.fd[1];
    HidTargetOptions o;
    o.OutLength = 4;
    // The answer to the open's query, sent before it is asked.
    Bytes info = {row.infoType, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01};
    const Bytes descriptor = HidTargetDescriptor(o);
    info.insert(info.end(), descriptor.begin(), descriptor.end());
    ASSERT_EQ(send(device, info.data(), info.size(), 0), ssize_t(info.size()));
    Recorder written;
    plat::HidDevicePtr d;
    plat::HidSetAnswerLimitMs(100);  // the first write's answer never comes
    ASSERT_EQ(plat::HidOpen(d, ours, 10, {}, 0, {}, 0, [&](int status) { written.Add(std::to_string(status)); }),
              plat::kHidOk);
    const auto write = [&](std::uint8_t mark) {
      auto r = plat::HidAllocReport(5);
      r->Data()[1] = mark;
      ASSERT_EQ(plat::HidWrite(d.get(), std::move(r)), plat::kHidOk);
    };
    // The next write the device gets: its report, and its number (0 for none).
    struct Got {
      Bytes Report;
      std::uint32_t Number = 0;
    };
    const auto next = [&] {
      Bytes got(64);
      for (;;) {
        pollfd p{device, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return Got{};
        const ssize_t n = recv(device, got.data(), got.size(), 0);
        if (n <= 0) return Got{};
        if (got[0] == plat::kSimOutput) return Got{Bytes(got.begin() + 1, got.begin() + n), 0};
        if (got[0] == plat::kSimNumberedOutput && n >= 5)
          return Got{Bytes(got.begin() + 5, got.begin() + n),
                     std::uint32_t(got[1] | got[2] << 8 | got[3] << 16 | std::uint32_t(got[4]) << 24)};
      }
    };
    const auto answer = [&](std::uint8_t status, std::uint32_t number) {
      Bytes a = {plat::kSimWritten, status};
      if (numbered) a.insert(a.end(), {std::uint8_t(number), std::uint8_t(number >> 8), std::uint8_t(number >> 16),
                                       std::uint8_t(number >> 24)});
      ASSERT_EQ(send(device, a.data(), a.size(), 0), ssize_t(a.size()));
    };

    write(0xA1);
    const Got a = next();
    EXPECT_EQ(a.Report, (Bytes{0, 0xA1, 0, 0, 0}));
    EXPECT_EQ(a.Number != 0, numbered);
    ASSERT_TRUE(written.WaitFor(1)) << "the write waits for its answer for good";
    EXPECT_EQ(written.Take(), (std::vector<std::string>{std::to_string(ETIMEDOUT)}));
    // Long enough from here on that no later write runs out of time.
    plat::HidSetAnswerLimitMs(30000);
    write(0xB2);
    const Got b = next();
    EXPECT_EQ(b.Report, (Bytes{0, 0xB2, 0, 0, 0})) << "the unanswered report was written again";
    if (numbered) {
      EXPECT_NE(b.Number, a.Number);
      answer(0, a.Number);  // too late: it must not count for the write under way
      answer(1, b.Number);
      ASSERT_TRUE(written.WaitFor(1));
      EXPECT_EQ(written.Take(), (std::vector<std::string>{std::to_string(EIO)})) << "a refused report counted as taken";
    } else {
      answer(0, 0);
      ASSERT_TRUE(written.WaitFor(1));
      EXPECT_EQ(written.Take(), (std::vector<std::string>{"0"}));
    }
    // The refused report is dropped too: the next write is a new report.
    write(0xC3);
    const Got c = next();
    EXPECT_EQ(c.Report, (Bytes{0, 0xC3, 0, 0, 0})) << "a failed report was written again";
    answer(0, c.Number);
    ASSERT_TRUE(written.WaitFor(1));
    EXPECT_EQ(written.Take(), (std::vector<std::string>{"0"}));
  }
}

}  // namespace
