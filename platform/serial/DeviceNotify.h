// Device-change notification: which devices of a few device classes are
// present, and when one arrives or goes. A device class is a directory and
// the name prefixes of its device nodes (or links); one thread per instance
// lists the present devices once, then follows inotify on the directories.
//
// Threads: Init and Terminate on the owner's thread. The callback runs on
// the notification thread (kinds 1, 2, 0) and, from Terminate, on the
// owner's thread (kind 0 for each device still listed). The entry is valid
// only during the call; a user that keeps anything copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plat {

struct NotifyDeviceEntry {
  std::string DevicePath;  // the entry's key
  std::string PortName;    // "COM<n>" for COM ports, empty for other classes
  int ClassIndex = 0;      // index into the classes given to Init
  // The user may store an open descriptor here during the arrival call; it
  // is closed when the entry is deleted.
  int Handle = -1;
  // The node's identity when it was listed: a new node at the same path
  // (a device replaced without a removal in between) is a new device.
  std::uint64_t NodeDevice = 0, NodeInode = 0;
  // The user may set this during a call about the entry (kinds 1, 4, 5) to
  // be called again about it (kind 5) once that many ms have passed: the
  // thread's own wait times it, so nothing sleeps. The device's removal and
  // Terminate drop the call; a later request replaces an earlier one.
  int CallAgainMs = -1;
};

enum NotifyKind : int { kNotifyGone = 0, kNotifyArrived = 1, kNotifyListed = 2, kNotifyChanged = 4, kNotifyDue = 5 };

// kind: 1 arrived, 0 gone, 2 first listing done (entry null), 4 a listed
// device's node changed its attributes (classes that ask for it), 5 the
// call asked for with CallAgainMs is due.
using NotifyCallback = std::function<void(int kind, NotifyDeviceEntry* entry)>;
// Receives each trace as one line, its line end included.
using NotifyTrace = std::function<void(const std::string& line)>;

struct NotifyClass {
  std::string Directory;
  // A name matches when it starts with one; none: every name but dot files.
  std::vector<std::string> Prefixes;
  bool ComPortNames = false;          // names COM<n>: the name is the port name
  // Report attribute changes of listed devices (kind 4): udev sets a new
  // node's owner and mode just after it appears, so a first open can fail
  // where a second one, after the change, works.
  bool ReportChanges = false;
  // The directory holds one directory per bus, and the devices are the
  // nodes in those ("<bus>/<node>"); buses that appear later are followed.
  bool BusDirectories = false;
};

// The COM ports: the COM<n> names of the COM directory ($QUAYHOLD_COM_DIR,
// else /dev, where udev links USB serial adapters as COM<n>).
NotifyClass ComPortNotifyClass();
// The USB device nodes: one directory per bus ($QUAYHOLD_USB_DIR, else
// /dev/bus/usb), each node a device.
NotifyClass UsbDeviceNotifyClass();

class DeviceNotifier {
 public:
  static constexpr std::size_t kMaxClasses = 9;
  static constexpr unsigned kListingWaitMs = 10000;

  DeviceNotifier(const DeviceNotifier&) = delete;
  DeviceNotifier& operator=(const DeviceNotifier&) = delete;
  ~DeviceNotifier();  // Terminate()

  // Returns after the first listing has been reported (kinds 1, then 2, on
  // the notification thread), so every later change is seen; at the latest
  // after kListingWaitMs (traced), with the listing still to come.
  // 0, or an errno value: EINVAL for more than kMaxClasses classes, or why
  // inotify or the thread could not start; on failure `out` stays empty. A
  // directory that cannot be watched does not fail Init: its devices are
  // listed once and changes are not seen (traced).
  static int Init(std::vector<NotifyClass> classes, NotifyCallback callback, std::unique_ptr<DeviceNotifier>& out,
                  NotifyTrace trace = {});
  // Ends the thread, then reports every listed device as gone.
  void Terminate();

 private:
  DeviceNotifier() = default;
  void Thread(std::promise<void>& listed);
  bool ReadEvents();  // false when none were waiting
  // The callback about a listed device; a later call it asks for is noted.
  void Call(int kind, NotifyDeviceEntry& entry);
  int WaitMs() const;  // until the first call due, or -1
  void RunDue();
  void Enumerate(int classIndex);
  // The device names of a class now present, sorted; a bus directory found
  // is watched first.
  std::vector<std::string> Present(int classIndex);
  void WatchBus(int classIndex, const std::string& bus);
  void BusGone(int classIndex, const std::string& bus);
  void OnEvent(int classIndex, const std::string& name, std::uint32_t mask);
  void Arrived(int classIndex, const std::string& name);
  void Gone(const std::string& path);
  void Changed(const std::string& path);
  void Relist();
  int ClassOf(int wd, const std::string& name) const;
  void Trace(const std::string& line) const;

  std::vector<NotifyClass> classes_;
  std::vector<int> watches_;  // per class: its inotify watch, or -1
  struct BusWatch {
    int ClassIndex;
    std::string Bus;
  };
  std::map<int, BusWatch> busWatches_;  // by inotify watch
  NotifyCallback callback_;
  NotifyTrace trace_;
  std::list<NotifyDeviceEntry> devices_;  // oldest first
  // Calls asked for, by device path: notification thread only.
  std::map<std::string, std::chrono::steady_clock::time_point> due_;
  int inotify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace plat
