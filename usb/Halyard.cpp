// libHalyard.so: the second USB driver library. Devices are handed over
// unopened; the caller opens them, reads their descriptors and opens pipes.
// A pipe queue keeps `count` transfers under way: on an IN pipe they fill a
// list of received transfers that HalyardReadPipe empties, on an OUT pipe
// they bound how many writes may be under way at once (a full queue refuses
// with EAGAIN). The queue callback runs each time a transfer completes.
//
// Writes taken on an OUT pipe are not lost with their device: those that
// had not all reached it when it left are kept (OutQueue.h) under the
// device's identity (vendor and product ids, and its serial number or else
// its manufacturer string) and go first, in order, on the OUT pipe of the
// next device of that identity that is set up. A device of another identity
// never gets them; HalyardTerminate drops what is still kept.
//
// Threads: the entry points from any thread; callbacks on the bus's event
// thread. Device and pipe handles live until HalyardTerminate; the library
// state is held as LibraryInstance.h says.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "HalyardApi.h"
#include "LibraryInstance.h"
#include "OutQueue.h"
#include "UsbBus.h"

#define HALYARD_EXPORT extern "C" __attribute__((visibility("default")))

struct HalyardPipe {
  HalyardDevice* Device = nullptr;
  std::uint32_t Index = 0;
  usbdrv::PipeDesc Desc;
  bool Open = false;
  bool Reading = false;
  // Queue; guarded by the library's lock.
  usbdrv::OutQueue Out;
  HalyardQueueCallback Callback = nullptr;
  void* Argument = nullptr;
  std::deque<std::vector<std::uint8_t>> Received;
};

struct HalyardDevice {
  std::uint32_t Id = 0;
  usbdrv::DeviceInfo Info;
  bool Present = true;
  bool Open = false;
  std::string Identity;  // read when opened
  std::vector<std::unique_ptr<HalyardPipe>> Pipes;
};

namespace {

constexpr std::uint32_t kVersion = 0x0200;
constexpr std::uint32_t kDefaultSize = 4096;
constexpr std::uint32_t kMaxQueue = 64;
constexpr std::uint32_t kMaxSize = 1u << 20;

class Library : public usbdrv::Bus::Events {
 public:
  explicit Library(HalyardDeviceCallback cb) : callback_(cb), bus_(usbdrv::MakeBus()) {}

  int Start() { return bus_->Start(*this); }

  // After the bus has stopped no completion runs: what is still kept is
  // dropped, and said.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping_ = true;
    }
    bus_->Stop();
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& [identity, c] : carries_) dropped += c.Kept.size();
      carries_.clear();
    }
    if (dropped) {
      char line[96];
      const int n = std::snprintf(line, sizeof line, "Halyard: %zu kept write(s) dropped at terminate\n", dropped);
      (void)!write(2, line, static_cast<std::size_t>(n));
    }
  }

  usbdrv::Bus& bus() { return *bus_; }
  std::mutex& lock() { return lock_; }

  void Arrived(std::uint32_t id, const usbdrv::DeviceInfo& info) override {
    auto d = std::make_unique<HalyardDevice>();
    d->Id = id;
    d->Info = info;
    for (std::uint32_t i = 0; i < info.Pipes.size(); ++i) {
      auto p = std::make_unique<HalyardPipe>();
      p->Device = d.get();
      p->Index = i;
      p->Desc = info.Pipes[i];
      d->Pipes.push_back(std::move(p));
    }
    HalyardDevice* handle = d.get();
    {
      std::lock_guard<std::mutex> g(lock_);
      byId_[id] = handle;
      handles_.insert(handle);
      for (auto& p : handle->Pipes) pipes_.insert(p.get());
      devices_.push_back(std::move(d));
    }
    if (callback_) callback_(HALYARD_EVENT_ARRIVED, handle);
  }

  void Removed(std::uint32_t id) override {
    HalyardDevice* d = nullptr;
    std::vector<Wake> wakes;
    {
      std::unique_lock<std::mutex> g(lock_);
      auto it = byId_.find(id);
      if (it == byId_.end()) return;
      d = it->second;
      d->Present = false;
      byId_.erase(it);
      for (auto& p : d->Pipes)
        if (HalyardPipe* target = Harvest(p.get())) wakes.push_back(Settle(g, target));
      TakeLate(wakes);
    }
    if (callback_) callback_(HALYARD_EVENT_REMOVED, d);
    for (const Wake& w : wakes) w.Run();
  }

  // lock_ held.
  bool Known(HalyardDevice* d) const { return d && handles_.count(d); }
  bool Known(HalyardPipe* p) const { return p && pipes_.count(p); }
  std::size_t PresentCount() const { return byId_.size(); }

  // The queue callback to run once the lock is let go.
  struct Wake {
    HalyardQueueCallback Callback = nullptr;
    void* Argument = nullptr;
    void Run() const {
      if (Callback) Callback(Argument);
    }
  };

  // lock_ held. The first use of an OUT pipe (its queue set up, or a write)
  // takes what was kept for its device's identity; while a device of that
  // identity is still letting go of its writes, the pipe waits for them.
  void Claim(HalyardPipe* p) {
    if (p->Out.CarryChecked) return;
    p->Out.CarryChecked = true;
    auto it = carries_.find(p->Device->Identity);
    if (it == carries_.end()) return;
    Carry& c = it->second;
    if (!c.Unsettled.empty()) {
      if (c.Target) return;  // another pipe was set up first and waits for them
      p->Out.Awaiting = true;
      c.Target = p;
    } else {
      p->Out.Carry(std::move(c.Kept), p);
      carries_.erase(it);
    }
  }

  // lock_ held: hands the pipe's waiting writes to the bus, in order, while
  // it has free slots; one thread at a time, with the lock let go around
  // each submission. `mine` is the caller's own new write: its answer when
  // the bus refused it at once (a frame refused is taken back).
  int Pump(std::unique_lock<std::mutex>& g, HalyardPipe* p, usbdrv::WriteGroup* mine = nullptr) {
    usbdrv::OutQueue& q = p->Out;
    if (q.Submitting || stopping_ || !p->Open || !p->Device->Present) return 0;
    q.Submitting = true;
    int answer = 0;
    bool released = false;
    std::uint32_t write = 0;
    while (usbdrv::GroupPtr group = q.Next(write)) {
      released = true;
      const std::uint32_t device = p->Device->Id;
      const std::uint32_t length = group->Length(write);
      g.unlock();
      const int e = bus_->Write(device, p->Desc.Endpoint, group->Bytes.data(), length,
                                [this, p, group](int status) { Completed(p, group, status); });
      g.lock();
      if (!e) continue;
      if (q.Busy) --q.Busy;
      --group->Pending;
      if (group.get() == mine && length) {
        --group->Submitted;
        q.Undo(mine);
        answer = e;
      } else if (e == ENODEV) {
        group->Lost = true;  // kept: the device is leaving
      }
      if (e == ENODEV) break;
    }
    q.Submitting = false;
    // The device left while the lock was let go, and its removal found a
    // write of ours under way; one refused at once completes nothing, so
    // what is to be kept is taken here, or the pipe's successor would wait
    // for it for ever.
    if (released && !p->Device->Present)
      if (HalyardPipe* target = Harvest(p)) late_.push_back(Settle(g, target));
    return answer;
  }

  // lock_ held: moves the callbacks owed by such a late harvest to `wakes`,
  // to run once the lock is let go.
  void TakeLate(std::vector<Wake>& wakes) {
    wakes.insert(wakes.end(), late_.begin(), late_.end());
    late_.clear();
  }

  // lock_ held: Pump, and the callback owed to a caller refused a write
  // once its writes can go again.
  Wake Settle(std::unique_lock<std::mutex>& g, HalyardPipe* p) {
    Pump(g, p);
    if (!p->Out.Refused || !p->Out.TakesFrames()) return {};
    p->Out.Refused = false;
    return {p->Callback, p->Argument};
  }

  // lock_ held, the pipe's device gone: a zero-length packet written now
  // belongs to the frame before it, which goes again with it (also when
  // the frame itself had reached the device: without its end it is lost).
  bool KeepLateZlp(HalyardPipe* p) {
    const usbdrv::GroupPtr& last = p->Out.Last();
    if (!last || last->Owner != p || !last->HasData) return false;
    ++last->Zlps;
    if (last->Where == usbdrv::WriteGroup::Place::Dropped) {
      last->Where = usbdrv::WriteGroup::Place::Kept;
      Carry& c = carries_[p->Device->Identity];
      c.Kept.push_back(last);
      Bound(c, p);
    }
    return true;
  }

 private:
  // Writes kept for one identity, and who waits for them.
  struct Carry {
    std::deque<usbdrv::GroupPtr> Kept;
    std::set<HalyardPipe*> Unsettled;  // of devices that left, with writes still under way
    HalyardPipe* Target = nullptr;     // set up meanwhile, waiting for them
  };

  // Event thread: a write completed.
  void Completed(HalyardPipe* p, const usbdrv::GroupPtr& group, int status) {
    Wake own, other;
    std::vector<Wake> late;
    {
      std::unique_lock<std::mutex> g(lock_);
      const bool lost = status == ENODEV || (status == ECANCELED && !p->Device->Present);
      p->Out.Completed(*group, status != 0 && lost);
      if (stopping_) return;
      HalyardPipe* target = p->Device->Present ? nullptr : Harvest(p);
      own = Settle(g, p);
      if (!own.Callback) own = {p->Callback, p->Argument};
      if (target) other = Settle(g, target);
      TakeLate(late);
    }
    own.Run();
    other.Run();
    for (const Wake& w : late) w.Run();
  }

  // lock_ held, the pipe's device gone: once none of its writes is under
  // way any more, those not delivered are kept for the identity, and go to
  // a pipe that waits for them. That pipe, to pump, or null.
  HalyardPipe* Harvest(HalyardPipe* p) {
    if (p->Desc.Endpoint & 0x80) return nullptr;
    const std::string& identity = p->Device->Identity;
    if (!p->Out.Settled()) {
      carries_[identity].Unsettled.insert(p);
      return nullptr;
    }
    std::deque<usbdrv::GroupPtr> kept = p->Out.TakeUndelivered();
    auto it = carries_.find(identity);
    if (it == carries_.end()) {
      if (kept.empty()) return nullptr;
      it = carries_.emplace(identity, Carry{}).first;
    }
    Carry& c = it->second;
    c.Unsettled.erase(p);
    if (c.Target == p) c.Target = nullptr;
    c.Kept.insert(c.Kept.end(), kept.begin(), kept.end());
    Bound(c, p);
    HalyardPipe* target = c.Unsettled.empty() ? c.Target : nullptr;
    if (target) target->Out.Carry(std::move(c.Kept), target);
    if (c.Unsettled.empty() && (target || c.Kept.empty())) carries_.erase(it);
    return target;
  }

  // What the pipe's queue held (and the frame before, waiting for its
  // end), no more: the oldest go first.
  void Bound(Carry& c, const HalyardPipe* p) {
    std::size_t dropped = 0;
    for (; c.Kept.size() > p->Out.Slots + 1u; ++dropped) {
      c.Kept.front()->Where = usbdrv::WriteGroup::Place::Dropped;
      c.Kept.pop_front();
    }
    if (dropped) {
      char line[80];
      const int n = std::snprintf(line, sizeof line, "Halyard: %zu kept write(s) dropped, too many\n", dropped);
      (void)!write(2, line, static_cast<std::size_t>(n));
    }
  }

  HalyardDeviceCallback callback_;
  std::unique_ptr<usbdrv::Bus> bus_;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<HalyardDevice>> devices_;  // every handle until Terminate
  std::set<HalyardDevice*> handles_;
  std::set<HalyardPipe*> pipes_;
  std::map<std::uint32_t, HalyardDevice*> byId_;
  std::map<std::string, Carry> carries_;  // by identity
  std::vector<Wake> late_;                // see Pump
};

// For an entry point that pumps: the callbacks a late harvest owes run as
// it returns, with the lock let go first. Declared after the lock.
class LateWakes {
 public:
  LateWakes(Library& lib, std::unique_lock<std::mutex>& g) : lib_(lib), g_(g) {}
  ~LateWakes() {
    std::vector<Library::Wake> wakes;
    if (g_.owns_lock()) lib_.TakeLate(wakes);
    if (wakes.empty()) return;
    g_.unlock();
    for (const Library::Wake& w : wakes) w.Run();
  }

 private:
  Library& lib_;
  std::unique_lock<std::mutex>& g_;
};

usbdrv::LibraryInstance<Library> gInstance;

std::shared_ptr<Library> library() { return gInstance.Get(); }

// Runs a queue callback with no lock held.
void notify(HalyardQueueCallback cb, void* argument) {
  if (cb) cb(argument);
}

int startReading(Library& lib, HalyardPipe* p, std::uint32_t count, std::uint32_t size) {
  return lib.bus().StartIn(p->Device->Id, p->Desc.Endpoint, count, size,
                           [&lib, p](const std::uint8_t* bytes, std::uint32_t n) {
                             HalyardQueueCallback cb;
                             void* arg;
                             {
                               std::lock_guard<std::mutex> g(lib.lock());
                               if (!p->Open) return;
                               p->Received.emplace_back(bytes, bytes + n);
                               cb = p->Callback;
                               arg = p->Argument;
                             }
                             notify(cb, arg);
                           });
}

// The device just opened: which device this is, for the writes kept when
// it leaves. Its ids and its serial number, or else its manufacturer
// string; only the ids when it has neither.
std::string identityOf(Library& lib, std::uint32_t id, const usbdrv::DeviceInfo& info) {
  const std::uint8_t* dd = info.Descriptor;
  std::string identity(reinterpret_cast<const char*>(dd + 8), 4);
  std::uint8_t index = dd[16];
  char kind = 'S';
  if (!index) {
    index = lib.bus().ManufacturerIndex(id);
    kind = 'M';
  }
  std::uint8_t text[255];
  const int n = index ? lib.bus().StringDescriptor(id, index, 0, text, sizeof text) : 0;
  if (n > 2) identity.append(1, kind).append(reinterpret_cast<const char*>(text + 2), static_cast<std::size_t>(n - 2));
  return identity;
}

}  // namespace

HALYARD_EXPORT uint32_t HalyardGetDllVersion(void) { return kVersion; }
HALYARD_EXPORT uint32_t HalyardGetDriverVersion(void) { return kVersion; }

HALYARD_EXPORT int HalyardInitialize(HalyardDeviceCallback callback) { return gInstance.Start(callback); }

HALYARD_EXPORT int HalyardTerminate(void) { return gInstance.End(); }

HALYARD_EXPORT int HalyardEnumerate(uint32_t* count) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (!count) return EINVAL;
  std::lock_guard<std::mutex> g(lib->lock());
  *count = static_cast<std::uint32_t>(lib->PresentCount());
  return 0;
}

HALYARD_EXPORT int HalyardGetDevicePath(HalyardDevice* device, char* buffer, uint32_t size) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(device) || !buffer) return EINVAL;
  if (device->Info.Path.size() + 1 > size) return ERANGE;
  std::memcpy(buffer, device->Info.Path.c_str(), device->Info.Path.size() + 1);
  return 0;
}

HALYARD_EXPORT int HalyardOpenDevice(HalyardDevice* device) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> g(lib->lock());
    if (!lib->Known(device)) return EINVAL;
    if (!device->Present) return ENODEV;
    if (device->Open) return 0;
    if (const int e = lib->bus().Open(device->Id)) return e;
    id = device->Id;
  }
  // Read outside the lock: a control transfer may run completions that take it.
  std::string identity = identityOf(*lib, id, device->Info);
  std::lock_guard<std::mutex> g(lib->lock());
  device->Identity = std::move(identity);
  device->Open = true;
  return 0;
}

HALYARD_EXPORT int HalyardCloseDevice(HalyardDevice* device) {
  auto lib = library();
  if (!lib) return ENXIO;
  {
    std::lock_guard<std::mutex> g(lib->lock());
    if (!lib->Known(device)) return EINVAL;
    if (!device->Open) return 0;
    device->Open = false;
    for (auto& p : device->Pipes) {
      p->Open = p->Reading = false;
      p->Received.clear();
      p->Callback = nullptr;
    }
  }
  // Outside the lock: cancelled writes complete through callbacks that take it.
  lib->bus().Close(device->Id);
  return 0;
}

HALYARD_EXPORT int HalyardCyclePort(HalyardDevice*) { return ENOTSUP; }
HALYARD_EXPORT int HalyardResetDevice(HalyardDevice*) { return ENOTSUP; }

HALYARD_EXPORT int HalyardGetDeviceDescriptor(HalyardDevice* device, uint8_t* descriptor) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(device) || !descriptor) return EINVAL;
  if (!device->Present) return ENODEV;
  std::memcpy(descriptor, device->Info.Descriptor, 18);
  return 0;
}

HALYARD_EXPORT int HalyardGetConfigDescriptor(HalyardDevice*, uint8_t*, uint32_t, uint32_t*) { return ENOTSUP; }

HALYARD_EXPORT int HalyardGetStringDescriptor(HalyardDevice* device, uint8_t index, uint16_t language, uint8_t* buffer,
                                              uint32_t size) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> g(lib->lock());
    if (!lib->Known(device) || !buffer) return EINVAL;
    if (!device->Present || !device->Open) return ENODEV;
    id = device->Id;
  }
  if (index == HALYARD_STRING_MANUFACTURER) {
    index = lib->bus().ManufacturerIndex(id);
    if (index == 0) return ENOENT;
  }
  const int n = lib->bus().StringDescriptor(id, index, language, buffer, size);
  return n < 0 ? -n : 0;
}

HALYARD_EXPORT int HalyardControlRequest(HalyardDevice*, uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t) {
  return ENOTSUP;
}
HALYARD_EXPORT int HalyardFeatureRequest(HalyardDevice*, uint8_t, uint16_t, uint16_t, uint32_t) { return ENOTSUP; }

// Interface 0, setting 0 is the one the library claims; no other is offered.
HALYARD_EXPORT int HalyardSelectInterface(HalyardDevice*, uint8_t interfaceNumber, uint8_t alternate) {
  return interfaceNumber == 0 && alternate == 0 ? 0 : ENOTSUP;
}

HALYARD_EXPORT int HalyardGetPipeInfo(HalyardDevice* device, uint32_t pipe, HalyardPipeInfo* info) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(device) || !info) return EINVAL;
  if (pipe >= device->Pipes.size()) return ENOENT;
  const usbdrv::PipeDesc& d = device->Pipes[pipe]->Desc;
  info->MaxPacketSize = d.MaxPacket;
  info->EndpointAddress = d.Endpoint;
  info->PipeType = d.Type;
  return 0;
}

HALYARD_EXPORT int HalyardResetPipe(HalyardPipe*) { return ENOTSUP; }
HALYARD_EXPORT int HalyardAbortPipe(HalyardPipe*) { return ENOTSUP; }

HALYARD_EXPORT int HalyardOpenPipe(HalyardDevice* device, uint32_t pipe, HalyardPipe** out) {
  auto lib = library();
  if (!lib) return ENXIO;
  HalyardPipe* p;
  {
    std::lock_guard<std::mutex> g(lib->lock());
    if (!lib->Known(device) || !out) return EINVAL;
    if (!device->Present || !device->Open) return ENODEV;
    if (pipe >= device->Pipes.size()) return ENOENT;
    p = device->Pipes[pipe].get();
    p->Open = true;
    *out = p;
    if (!(p->Desc.Endpoint & 0x80) || p->Reading) return 0;
    p->Reading = true;
  }
  // An IN pipe reads from the start; a queue adds transfers.
  const int e = startReading(*lib, p, 1, kDefaultSize);
  if (e) {
    std::lock_guard<std::mutex> g(lib->lock());
    p->Open = p->Reading = false;
  }
  return e;
}

HALYARD_EXPORT int HalyardClosePipe(HalyardPipe* pipe) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(pipe)) return EINVAL;
  pipe->Open = false;
  pipe->Received.clear();
  pipe->Callback = nullptr;
  return 0;
}

HALYARD_EXPORT int HalyardSetupPipeQueueEx(HalyardPipe* pipe, uint32_t count, uint32_t size,
                                           HalyardQueueCallback callback, void* argument) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (count == 0 || count > kMaxQueue || size == 0 || size > kMaxSize) return EINVAL;
  bool in;
  {
    std::unique_lock<std::mutex> g(lib->lock());
    LateWakes late(*lib, g);
    if (!lib->Known(pipe)) return EINVAL;
    if (!pipe->Open || !pipe->Device->Present) return ENODEV;
    pipe->Callback = callback;
    pipe->Argument = argument;
    in = pipe->Desc.Endpoint & 0x80;
    if (!in) {
      pipe->Out.Slots = count;
      // What an earlier device of this identity left goes first.
      lib->Claim(pipe);
      lib->Pump(g, pipe);
    }
  }
  return in && count > 1 ? startReading(*lib, pipe, count - 1, size) : 0;
}

HALYARD_EXPORT int HalyardSetupPipeQueue(HalyardPipe* pipe, uint32_t count, uint32_t size,
                                         HalyardQueueCallback callback) {
  return HalyardSetupPipeQueueEx(pipe, count, size, callback, pipe);
}

// 0 once the write is the library's: it goes when the queue has room, and
// again to the device's successor if its device leaves before it arrived.
HALYARD_EXPORT int HalyardWritePipe(HalyardPipe* pipe, const uint8_t* data, uint32_t length) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (!data && length) return EINVAL;
  std::unique_lock<std::mutex> g(lib->lock());
  LateWakes late(*lib, g);
  if (!lib->Known(pipe)) return EINVAL;
  if (pipe->Desc.Endpoint & 0x80) return ENODEV;
  if (!pipe->Device->Present) return length == 0 && lib->KeepLateZlp(pipe) ? 0 : ENODEV;
  if (!pipe->Open) return ENODEV;
  usbdrv::OutQueue& q = pipe->Out;
  if (!q.CarryChecked) {
    lib->Claim(pipe);
    lib->Pump(g, pipe);
  }
  if (length ? !q.TakesFrames() : !q.TakesZlp()) {
    q.Refused = true;
    return EAGAIN;
  }
  usbdrv::WriteGroup* mine = length ? q.AddFrame(data, length, pipe) : q.AddZlp(pipe);
  return lib->Pump(g, pipe, mine);
}

HALYARD_EXPORT int HalyardReadPipe(HalyardPipe* pipe, uint8_t* buffer, uint32_t size, uint32_t* count) {
  auto lib = library();
  if (!lib) return ENXIO;
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(pipe) || !buffer || !count) return EINVAL;
  if (!pipe->Open) return ENODEV;
  if (pipe->Received.empty()) return ENODATA;
  std::vector<std::uint8_t>& front = pipe->Received.front();
  const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(front.size()));
  if (n) std::memcpy(buffer, front.data(), n);
  *count = n;
  if (n == front.size()) pipe->Received.pop_front();
  else front.erase(front.begin(), front.begin() + n);
  return 0;
}
