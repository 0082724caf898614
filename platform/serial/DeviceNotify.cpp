// Threads: see DeviceNotify.h.
#include "DeviceNotify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ComPort.h"
#include "Sys.h"

namespace plat {

namespace {
bool IsComName(const std::string& name) {
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return false;
  for (std::size_t i = 3; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

bool Matches(const NotifyClass& c, const std::string& name) {
  if (c.ComPortNames) return IsComName(name);
  if (c.Prefixes.empty()) return !name.empty() && name[0] != '.';
  for (const auto& p : c.Prefixes)
    if (name.compare(0, p.size(), p) == 0) return true;
  return false;
}

// The names in a directory, sorted for a stable listing order.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return names;
  while (dirent* d = ::readdir(dir)) names.emplace_back(d->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The devices of one bus directory, as "<bus>/<node>".
std::vector<std::string> BusNodes(const NotifyClass& c, const std::string& bus) {
  std::vector<std::string> nodes;
  for (const auto& node : Names(c.Directory + "/" + bus))
    if (Matches(c, node)) nodes.push_back(bus + "/" + node);
  return nodes;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;
}  // namespace

NotifyClass ComPortNotifyClass() { return NotifyClass{ComPortDir(), {"COM"}, true}; }

NotifyClass UsbDeviceNotifyClass() {
  const char* dir = std::getenv("QUAYHOLD_USB_DIR");
  NotifyClass c{dir && *dir ? dir : "/dev/bus/usb", {}, false};
  c.BusDirectories = true;
  return c;
}

int DeviceNotifier::Init(std::vector<NotifyClass> classes, NotifyCallback callback,
                         std::unique_ptr<DeviceNotifier>& out, NotifyTrace trace) {
  out.reset();
  std::unique_ptr<DeviceNotifier> n(new DeviceNotifier());
  n->trace_ = std::move(trace);
  n->Trace("Notify: NotifyInit entry.");
  if (classes.size() > kMaxClasses) return EINVAL;
  n->classes_ = std::move(classes);
  n->callback_ = std::move(callback);
  n->inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (n->inotify_ < 0) return errno;
  n->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->stop_ < 0) return errno;
  // Init returns once the directories are watched and the first listing
  // has been reported: a change made after Init is then always seen. The
  // wait has a limit, since a listing can hang on a stuck file system or a
  // callback that blocks; the thread then carries on and lists late. The
  // promise is shared because it may outlive this frame.
  auto listed = std::make_shared<std::promise<void>>();
  auto ready = listed->get_future();
  try {
    n->thread_ = std::thread([p = n.get(), listed] { p->Thread(*listed); });
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  if (ready.wait_for(std::chrono::milliseconds(kListingWaitMs)) != std::future_status::ready)
    n->Trace("Notify: first listing not done within " + std::to_string(kListingWaitMs) + " ms");
  n->Trace("Notify: NotifyInit exit 0x0");
  out = std::move(n);
  return 0;
}

DeviceNotifier::~DeviceNotifier() { Terminate(); }

void DeviceNotifier::Trace(const std::string& line) const {
  // One trace a line: the debug output writes each string as it stands.
  if (trace_) trace_(line + "\n");
}

void DeviceNotifier::Terminate() {
  if (thread_.joinable()) {
    Trace("Notify: NotifyTerminate entry.");
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // Joined without a limit: the thread's only wait polls the stop
    // descriptor with inotify, so it ends at once unless a callback of ours
    // blocks it; and leaving it running would let it touch the list and the
    // descriptors that are released below.
    thread_.join();
  }
  while (!devices_.empty()) Gone(devices_.front().DevicePath);
  if (inotify_ >= 0) ::close(inotify_);
  if (stop_ >= 0) ::close(stop_);
  inotify_ = stop_ = -1;
}

int DeviceNotifier::ClassOf(int wd, const std::string& name) const {
  for (std::size_t i = 0; i < classes_.size(); ++i)
    if (watches_[i] == wd && !classes_[i].BusDirectories && Matches(classes_[i], name)) return int(i);
  return -1;
}

void DeviceNotifier::Arrived(int classIndex, const std::string& name) {
  const std::string path = classes_[classIndex].Directory + "/" + name;
  struct stat st {};
  const bool known = ::stat(path.c_str(), &st) == 0;
  for (const auto& d : devices_) {
    if (d.DevicePath != path) continue;
    // The same node again is already reported. Another node at the path
    // (a device program restarted over its node, a rename over the name)
    // is a removal plus an arrival: the listed device is not that one.
    if (!known || (d.NodeDevice == std::uint64_t(st.st_dev) && d.NodeInode == std::uint64_t(st.st_ino))) return;
    Trace("Notify: node replaced " + path);
    Gone(path);
    break;
  }
  Trace("Notify: CreateDevice " + path);
  NotifyDeviceEntry e;
  e.DevicePath = path;
  e.ClassIndex = classIndex;
  if (known) {
    e.NodeDevice = std::uint64_t(st.st_dev);
    e.NodeInode = std::uint64_t(st.st_ino);
  }
  if (classes_[classIndex].ComPortNames) e.PortName = name;
  devices_.push_back(std::move(e));
  Call(kNotifyArrived, devices_.back());
}

void DeviceNotifier::Gone(const std::string& path) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->DevicePath != path) continue;
    Trace("Notify: DeleteDevice " + path);
    if (callback_) callback_(kNotifyGone, &*it);
    if (it->Handle >= 0) ::close(it->Handle);
    // A call asked for ends with its device. Before the erase: `path` may
    // be the entry's own.
    due_.erase(path);
    devices_.erase(it);
    return;
  }
}

void DeviceNotifier::Changed(const std::string& path) {
  for (auto& d : devices_)
    if (d.DevicePath == path) {
      Call(kNotifyChanged, d);
      return;
    }
}

void DeviceNotifier::Call(int kind, NotifyDeviceEntry& entry) {
  if (callback_) callback_(kind, &entry);
  if (entry.CallAgainMs < 0) return;
  due_[entry.DevicePath] = std::chrono::steady_clock::now() + std::chrono::milliseconds(entry.CallAgainMs);
  entry.CallAgainMs = -1;
}

int DeviceNotifier::WaitMs() const {
  if (due_.empty()) return -1;
  auto first = due_.begin()->second;
  for (const auto& [path, at] : due_) first = std::min(first, at);
  const auto left = first - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Rounded up: a wait that ends just short of the time would spin.
  return int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void DeviceNotifier::RunDue() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    paths.push_back(it->first);
    it = due_.erase(it);
  }
  for (const auto& path : paths)
    for (auto& d : devices_)
      if (d.DevicePath == path) {
        Call(kNotifyDue, d);
        break;
      }
}

std::vector<std::string> DeviceNotifier::Present(int classIndex) {
  const NotifyClass& c = classes_[classIndex];
  std::vector<std::string> present, buses;
  for (const auto& name : Names(c.Directory)) {
    if (!c.BusDirectories) {
      if (ClassOf(watches_[classIndex], name) == classIndex) present.push_back(name);
      continue;
    }
    if (name[0] == '.' || !IsDirectory(c.Directory + "/" + name)) continue;
    // Watch first, then list, as for the class's own directory.
    WatchBus(classIndex, name);
    buses.push_back(name);
    for (auto& node : BusNodes(c, name)) present.push_back(std::move(node));
  }
  // A bus directory that went unseen (events were lost) is watched no more.
  for (auto it = busWatches_.begin(); it != busWatches_.end();) {
    if (it->second.ClassIndex != classIndex ||
        std::find(buses.begin(), buses.end(), it->second.Bus) != buses.end()) {
      ++it;
      continue;
    }
    inotify_rm_watch(inotify_, it->first);
    it = busWatches_.erase(it);
  }
  return present;
}

void DeviceNotifier::Enumerate(int classIndex) {
  for (const auto& name : Present(classIndex)) Arrived(classIndex, name);
}

void DeviceNotifier::WatchBus(int classIndex, const std::string& bus) {
  for (const auto& [wd, b] : busWatches_)
    if (b.ClassIndex == classIndex && b.Bus == bus) return;
  const std::string path = classes_[classIndex].Directory + "/" + bus;
  const int wd = inotify_add_watch(inotify_, path.c_str(), kWatchMask);
  if (wd < 0) {
    Trace("Notify: watch failed for " + path + ": " + std::strerror(errno));
    return;
  }
  busWatches_[wd] = BusWatch{classIndex, bus};
}

void DeviceNotifier::BusGone(int classIndex, const std::string& bus) {
  // A bus directory moved away takes its nodes without an event for each.
  const std::string prefix = classes_[classIndex].Directory + "/" + bus + "/";
  std::vector<std::string> gone;
  for (const auto& d : devices_)
    if (d.DevicePath.compare(0, prefix.size(), prefix) == 0) gone.push_back(d.DevicePath);
  for (const auto& path : gone) Gone(path);
  for (auto it = busWatches_.begin(); it != busWatches_.end(); ++it)
    if (it->second.ClassIndex == classIndex && it->second.Bus == bus) {
      inotify_rm_watch(inotify_, it->first);  // already gone with a deleted directory
      busWatches_.erase(it);
      return;
    }
}

void DeviceNotifier::OnEvent(int classIndex, const std::string& name, std::uint32_t mask) {
  const std::string path = classes_[classIndex].Directory + "/" + name;
  if (mask & (IN_CREATE | IN_MOVED_TO)) Arrived(classIndex, name);
  if (mask & (IN_DELETE | IN_MOVED_FROM)) Gone(path);
  if ((mask & IN_ATTRIB) && classes_[classIndex].ReportChanges) Changed(path);
}

void DeviceNotifier::Relist() {
  // The queue overflowed: events were lost, so the directories are read
  // again and whatever changed meanwhile is reported, a removal above all
  // (the open COM port may be the one that went).
  std::vector<std::vector<std::string>> present(classes_.size());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    present[i] = Present(int(i));
    for (const auto& name : present[i]) paths.push_back(classes_[i].Directory + "/" + name);
  }
  std::vector<std::string> gone;
  for (const auto& d : devices_)
    if (std::find(paths.begin(), paths.end(), d.DevicePath) == paths.end()) gone.push_back(d.DevicePath);
  for (const auto& path : gone) Gone(path);
  // Arrived ignores what is listed already.
  for (std::size_t i = 0; i < classes_.size(); ++i)
    for (const auto& name : present[i]) Arrived(int(i), name);
}

bool DeviceNotifier::ReadEvents() {
  alignas(inotify_event) char buf[4096];
  const ssize_t k = ::read(inotify_, buf, sizeof buf);
  if (k <= 0) return false;
  for (char* q = buf; q < buf + k;) {
    auto* ev = reinterpret_cast<inotify_event*>(q);
    q += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      Trace("Notify: event queue overflow");
      Relist();
      continue;
    }
    if (auto b = busWatches_.find(ev->wd); b != busWatches_.end()) {
      if (ev->mask & IN_IGNORED) {  // the bus directory itself went
        busWatches_.erase(b);
        continue;
      }
      const int c = b->second.ClassIndex;
      if (ev->len && !(ev->mask & IN_ISDIR) && Matches(classes_[c], ev->name))
        OnEvent(c, b->second.Bus + "/" + ev->name, ev->mask);
      continue;
    }
    if (!ev->len) continue;
    const std::string name = ev->name;
    bool busDirectory = false;  // a bus directory coming or going
    if (ev->mask & IN_ISDIR) {
      for (std::size_t i = 0; i < classes_.size(); ++i) {
        if (watches_[i] != ev->wd || !classes_[i].BusDirectories) continue;
        busDirectory = true;
        if (name[0] == '.') continue;
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) BusGone(int(i), name);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          WatchBus(int(i), name);
          for (const auto& node : BusNodes(classes_[i], name)) Arrived(int(i), node);
        }
      }
    }
    if (busDirectory) continue;
    const int c = ClassOf(ev->wd, name);
    if (c >= 0) OnEvent(c, name, ev->mask);
  }
  return true;
}

void DeviceNotifier::Thread(std::promise<void>& listed) {
  Trace("Notify: NotifyThread entry.");
  // Watch first, then list: a device that arrives in between is seen twice
  // and reported once, where the other order could miss it.
  watches_.assign(classes_.size(), -1);
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    watches_[i] = inotify_add_watch(inotify_, classes_[i].Directory.c_str(), kWatchMask);
    if (watches_[i] < 0) {
      Trace("Notify: watch failed for " + classes_[i].Directory + ": " + std::strerror(errno));
      watches_[i] = -2 - int(i);  // unique, never an inotify descriptor: listing still works
    }
  }
  for (std::size_t i = 0; i < classes_.size(); ++i) Enumerate(int(i));
  if (callback_) callback_(kNotifyListed, nullptr);
  listed.set_value();

  for (;;) {
    pollfd p[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, WaitMs()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    // Every waiting event first: a device removed or changed meanwhile is
    // seen before a call about it that is due.
    if (p[0].revents & POLLIN)
      while (ReadEvents()) {
      }
    RunDue();
  }
  Trace("Notify: NotifyThread exit.");
}

}  // namespace plat
