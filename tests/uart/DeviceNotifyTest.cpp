// Device-change notification on a private COM directory: the first listing,
// arrivals and removals of COM<n> links, and the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <fcntl.h>
#include <filesystem>
#include <future>

#include "DeviceNotify.h"
#include "UartTestSupport.h"

namespace {

using namespace std::chrono_literals;

class Events {
 public:
  void operator()(int kind, plat::NotifyDeviceEntry* e) {
    {
      std::lock_guard<std::mutex> g(lock_);
      list_.push_back(std::to_string(kind) + (e ? " " + e->PortName : ""));
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, 10s, [&] { return list_.size() >= n; });
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(list_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

TEST(DeviceNotify, ListsThenFollowsComPorts) {
  TempComDir dir;
  auto link = [&](const std::string& name) { return symlink("/dev/null", (dir.path() + "/" + name).c_str()) == 0; };
  ASSERT_TRUE(link("COM2"));
  ASSERT_TRUE(link("COM1"));
  ASSERT_TRUE(link("COMX"));  // not a COM port name
  Events ev;
  std::unique_ptr<plat::DeviceNotifier> n;
  ASSERT_EQ(plat::DeviceNotifier::Init({plat::ComPortNotifyClass()}, std::ref(ev), n), 0);
  ASSERT_TRUE(ev.WaitFor(3));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 COM1", "1 COM2", "2"}));

  ASSERT_TRUE(link("COM12"));
  ASSERT_TRUE(link("ttyUSB0"));
  ASSERT_EQ(unlink((dir.path() + "/COM1").c_str()), 0);
  ASSERT_EQ(rename((dir.path() + "/COM2").c_str(), (dir.path() + "/COM5").c_str()), 0);
  ASSERT_TRUE(ev.WaitFor(4));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 COM12", "0 COM1", "0 COM2", "1 COM5"}));

  // The end reports every device still listed as gone, oldest first.
  n->Terminate();
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"0 COM12", "0 COM5"}));
}

TEST(DeviceNotify, ClassLimitAndMissingDirectory) {
  std::unique_ptr<plat::DeviceNotifier> n;
  std::vector<plat::NotifyClass> ten(10, plat::NotifyClass{"/nonexistent-qh", {"x"}, false});
  EXPECT_EQ(plat::DeviceNotifier::Init(ten, [](int, plat::NotifyDeviceEntry*) {}, n), EINVAL);
  EXPECT_FALSE(n);
  // Nine are accepted; a directory that cannot be watched still completes
  // the listing.
  ten.pop_back();
  Events ev;
  ASSERT_EQ(plat::DeviceNotifier::Init(ten, std::ref(ev), n), 0);
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"2"}));
}

// A listing that does not finish (here a callback that blocks) holds Init
// for its limit only; the thread lists on once it can.
TEST(DeviceNotify, InitGivesUpWaitingForAListingThatHangs) {
  TempComDir dir;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> listed{false};
  std::mutex traceLock;
  std::vector<std::string> trace;
  std::unique_ptr<plat::DeviceNotifier> n;
  auto init = std::async(std::launch::async, [&] {
    return plat::DeviceNotifier::Init(
        {plat::ComPortNotifyClass()},
        [&](int kind, plat::NotifyDeviceEntry*) {
          if (kind != plat::kNotifyListed) return;
          gate.wait();
          listed = true;
        },
        n,
        [&](const std::string& line) {
          std::lock_guard<std::mutex> g(traceLock);
          trace.push_back(line);
        });
  });
  const bool returned = init.wait_for(plat::DeviceNotifier::kListingWaitMs * 1ms + 30s) == std::future_status::ready;
  release.set_value();  // also lets a hung Init end when the check failed
  EXPECT_TRUE(returned) << "Init waited without a limit";
  ASSERT_EQ(init.get(), 0);
  ASSERT_TRUE(n);
  {
    std::lock_guard<std::mutex> g(traceLock);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Notify: first listing not done within 10000 ms\n"), trace.end());
  }
  n->Terminate();  // waits for the late listing, then for the thread
  EXPECT_TRUE(listed);
}

// Changes that overflow the event queue are not lost: the directory is read
// again and a removal that happened meanwhile is still reported.
TEST(DeviceNotify, QueueOverflowRelistsAndReportsWhatChanged) {
  TempComDir dir;
  auto link = [&](const std::string& name) { return symlink("/dev/null", (dir.path() + "/" + name).c_str()) == 0; };
  ASSERT_TRUE(link("COM2"));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Events ev;
  std::unique_ptr<plat::DeviceNotifier> n;
  ASSERT_EQ(plat::DeviceNotifier::Init({plat::ComPortNotifyClass()},
                                       [&](int kind, plat::NotifyDeviceEntry* e) {
                                         ev(kind, e);
                                         // Holds the thread while the queue fills.
                                         if (e && e->PortName == "COM3") gate.wait();
                                       },
                                       n),
            0);
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 COM2", "2"}));
  ASSERT_TRUE(link("COM3"));
  ASSERT_TRUE(ev.WaitFor(1));
  // More events than the queue holds (16,384 by default), then the removal.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  for (int i = 0; i <= limit + 16; ++i) {
    const int fd = ::open((dir.path() + "/x" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_EQ(unlink((dir.path() + "/COM2").c_str()), 0);
  ASSERT_TRUE(link("COM4"));
  release.set_value();
  ASSERT_TRUE(ev.WaitFor(3));
  EXPECT_EQ(ev.Take(), (std::vector<std::string>{"1 COM3", "0 COM2", "1 COM4"}));
  n->Terminate();
}

// USB device nodes sit one level down, in a directory per bus; buses that
// appear later are followed, and one moved away takes its nodes with it.
// The COM ports beside them keep their own class.
TEST(DeviceNotify, FollowsUsbNodesInBusDirectories) {
  TempComDir com;
  char tmpl[] = "/tmp/qh-usbn-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path usb = tmpl;
  qhtest::guardPath(usb);
  setenv("QUAYHOLD_USB_DIR", usb.c_str(), 1);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      unsetenv("QUAYHOLD_USB_DIR");
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      qhtest::unguardPath(p);
    }
  } cleanup{usb};
  auto touch = [](const std::filesystem::path& p) { return std::ofstream(p).good(); };
  std::filesystem::create_directory(usb / "001");
  ASSERT_TRUE(touch(usb / "001" / "001"));
  ASSERT_TRUE(touch(usb / "001" / ".partial"));
  ASSERT_TRUE(touch(usb / "COM7"));  // not in a bus directory: no device
  ASSERT_EQ(symlink("/dev/null", (com.path() + "/COM1").c_str()), 0);

  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto take = [&](std::size_t n) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, 10s, [&] { return seen.size() >= n; });
    return std::exchange(seen, {});
  };
  std::unique_ptr<plat::DeviceNotifier> n;
  ASSERT_EQ(plat::DeviceNotifier::Init(
                {plat::ComPortNotifyClass(), plat::UsbDeviceNotifyClass()},
                [&](int kind, plat::NotifyDeviceEntry* e) {
                  std::string line = std::to_string(kind);
                  if (e) {
                    const std::string dir = e->ClassIndex == 0 ? com.path() : usb.string();
                    line += " " + std::to_string(e->ClassIndex) + ":" + e->DevicePath.substr(dir.size() + 1) + "[" +
                            e->PortName + "]";
                  }
                  std::lock_guard<std::mutex> g(lock);
                  seen.push_back(line);
                  cv.notify_all();
                },
                n),
            0);
  EXPECT_EQ(take(3), (std::vector<std::string>{"1 0:COM1[COM1]", "1 1:001/001[]", "2"}));

  std::filesystem::create_directory(usb / "002");
  ASSERT_TRUE(touch(usb / "002" / "005"));
  ASSERT_EQ(symlink("/dev/null", (com.path() + "/COM3").c_str()), 0);
  ASSERT_TRUE(std::filesystem::remove(usb / "001" / "001"));
  EXPECT_EQ(take(3), (std::vector<std::string>{"1 1:002/005[]", "1 0:COM3[COM3]", "0 1:001/001[]"}));

  std::filesystem::rename(usb / "002", usb / ".gone");
  ASSERT_TRUE(touch(usb / "001" / "009"));
  EXPECT_EQ(take(2), (std::vector<std::string>{"0 1:002/005[]", "1 1:001/009[]"}));

  n->Terminate();
  EXPECT_EQ(take(3), (std::vector<std::string>{"0 0:COM1[COM1]", "0 0:COM3[COM3]", "0 1:001/009[]"}));
}

}  // namespace
