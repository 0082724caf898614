// libHalyard.so: the second USB driver library. Devices are handed over
// unopened; the caller opens them, reads their descriptors and opens pipes.
// A pipe queue keeps `count` transfers under way: on an IN pipe they fill a
// list of received transfers that HalyardReadPipe empties, on an OUT pipe
// they bound how many writes may be under way at once (a full queue refuses
// with EAGAIN). The queue callback runs each time a transfer completes.
//
// Threads: the entry points from any thread; callbacks on the bus's event
// thread. Device and pipe handles live until HalyardTerminate; the library
// state is held as LibraryInstance.h says.
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "HalyardApi.h"
#include "LibraryInstance.h"
#include "UsbBus.h"

#define HALYARD_EXPORT extern "C" __attribute__((visibility("default")))

struct HalyardPipe {
  HalyardDevice* Device = nullptr;
  std::uint32_t Index = 0;
  usbdrv::PipeDesc Desc;
  bool Open = false;
  bool Reading = false;
  // Queue; guarded by the library's lock.
  std::uint32_t OutSlots = 1;
  std::uint32_t OutBusy = 0;
  HalyardQueueCallback Callback = nullptr;
  void* Argument = nullptr;
  std::deque<std::vector<std::uint8_t>> Received;
};

struct HalyardDevice {
  std::uint32_t Id = 0;
  usbdrv::DeviceInfo Info;
  bool Present = true;
  bool Open = false;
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
  void Stop() { bus_->Stop(); }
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
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = byId_.find(id);
      if (it == byId_.end()) return;
      d = it->second;
      d->Present = false;
      byId_.erase(it);
    }
    if (callback_) callback_(HALYARD_EVENT_REMOVED, d);
  }

  // lock_ held.
  bool Known(HalyardDevice* d) const { return d && handles_.count(d); }
  bool Known(HalyardPipe* p) const { return p && pipes_.count(p); }
  std::size_t PresentCount() const { return byId_.size(); }

 private:
  HalyardDeviceCallback callback_;
  std::unique_ptr<usbdrv::Bus> bus_;
  std::mutex lock_;
  std::vector<std::unique_ptr<HalyardDevice>> devices_;  // every handle until Terminate
  std::set<HalyardDevice*> handles_;
  std::set<HalyardPipe*> pipes_;
  std::map<std::uint32_t, HalyardDevice*> byId_;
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
  std::lock_guard<std::mutex> g(lib->lock());
  if (!lib->Known(device)) return EINVAL;
  if (!device->Present) return ENODEV;
  if (device->Open) return 0;
  if (const int e = lib->bus().Open(device->Id)) return e;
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
    std::lock_guard<std::mutex> g(lib->lock());
    if (!lib->Known(pipe)) return EINVAL;
    if (!pipe->Open || !pipe->Device->Present) return ENODEV;
    pipe->Callback = callback;
    pipe->Argument = argument;
    in = pipe->Desc.Endpoint & 0x80;
    if (!in) pipe->OutSlots = count;
  }
  return in && count > 1 ? startReading(*lib, pipe, count - 1, size) : 0;
}

HALYARD_EXPORT int HalyardSetupPipeQueue(HalyardPipe* pipe, uint32_t count, uint32_t size,
                                         HalyardQueueCallback callback) {
  return HalyardSetupPipeQueueEx(pipe, count, size, callback, pipe);
}

HALYARD_EXPORT int HalyardWritePipe(HalyardPipe* pipe, const uint8_t* data, uint32_t length) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (!data && length) return EINVAL;
  Library* l = lib.get();
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> g(l->lock());
    if (!l->Known(pipe)) return EINVAL;
    if (!pipe->Open || !pipe->Device->Present || (pipe->Desc.Endpoint & 0x80)) return ENODEV;
    if (pipe->OutBusy >= pipe->OutSlots) return EAGAIN;
    ++pipe->OutBusy;
    id = pipe->Device->Id;
  }
  const int e = l->bus().Write(id, pipe->Desc.Endpoint, data, length, [l, pipe](int) {
    HalyardQueueCallback cb;
    void* arg;
    {
      std::lock_guard<std::mutex> g(l->lock());
      --pipe->OutBusy;
      cb = pipe->Callback;
      arg = pipe->Argument;
    }
    notify(cb, arg);
  });
  if (e) {
    std::lock_guard<std::mutex> g(l->lock());
    --pipe->OutBusy;
  }
  return e;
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
