// libKestrel.so: the first USB driver library. Devices come from the bus
// (libusb, or the simulated bus in tests) and are handed to the device
// callback as records that stay valid until KestrelTerminate; IN pipes
// deliver each transfer to the data callback in a buffer the callback frees;
// KestrelPipeOut sends one transfer (and a zero-length packet after one
// that fills its last USB packet) and waits until the device took it.
//
// Threads: the entry points from any thread. Callbacks run on the bus's
// event thread. The library state is held as LibraryInstance.h says.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KestrelApi.h"
#include "LibraryInstance.h"
#include "UsbBus.h"

#define KESTREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t kVersion = 0x0200;  // 2.0
constexpr std::uint32_t kInTransfers = 4;
constexpr std::uint32_t kInSize = 4096;
constexpr auto kPipeOutLimit = std::chrono::seconds(6);  // past the bus's own 5 s write time-out

struct Record {
  KestrelDevice Abi{};
  std::uint32_t Id = 0;
  usbdrv::DeviceInfo Info;
  bool Present = true;
  bool Open = false;
};

class Library : public usbdrv::Bus::Events {
 public:
  explicit Library(KestrelDeviceCallback cb) : callback_(cb), bus_(usbdrv::MakeBus()) {}

  int Start() { return bus_->Start(*this); }
  void Stop() { bus_->Stop(); }
  usbdrv::Bus& bus() { return *bus_; }

  void Arrived(std::uint32_t id, const usbdrv::DeviceInfo& info) override {
    auto r = std::make_unique<Record>();
    r->Id = id;
    r->Info = info;
    r->Abi.VendorId = static_cast<std::uint16_t>(info.Descriptor[8] | (info.Descriptor[9] << 8));
    r->Abi.ProductId = static_cast<std::uint16_t>(info.Descriptor[10] | (info.Descriptor[11] << 8));
    r->Abi.PipeCount = static_cast<std::uint32_t>(std::min<std::size_t>(info.Pipes.size(), KESTREL_MAX_PIPES));
    for (std::uint32_t i = 0; i < r->Abi.PipeCount; ++i)
      r->Abi.Pipes[i] = {info.Pipes[i].Type, info.Pipes[i].Endpoint, 0, info.Pipes[i].MaxPacket};
    KestrelDevice* abi = &r->Abi;
    {
      std::lock_guard<std::mutex> g(lock_);
      byId_[id] = r.get();
      byRecord_[abi] = r.get();
      records_.push_back(std::move(r));
    }
    if (callback_) callback_(KESTREL_EVENT_ARRIVED, abi);
  }

  void Removed(std::uint32_t id) override {
    KestrelDevice* abi = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = byId_.find(id);
      if (it == byId_.end()) return;
      it->second->Present = false;
      abi = &it->second->Abi;
      byId_.erase(it);
    }
    if (callback_) callback_(KESTREL_EVENT_REMOVED, abi);
    bus_->Close(id);
  }

  // The record behind a caller's device variable, present and opened;
  // 0 or an errno value.
  int Use(KestrelDevice** device, Record** out, bool open = true) {
    if (!device || !*device) return ENODEV;
    std::lock_guard<std::mutex> g(lock_);
    auto it = byRecord_.find(*device);
    if (it == byRecord_.end()) return EINVAL;
    if (!it->second->Present) return ENODEV;
    if (open && !it->second->Open) {
      if (const int e = bus_->Open(it->second->Id)) return e;
      it->second->Open = true;
    }
    *out = it->second;
    return 0;
  }

  void MarkClosed(Record* r) {
    std::lock_guard<std::mutex> g(lock_);
    r->Open = false;
  }

 private:
  KestrelDeviceCallback callback_;
  std::unique_ptr<usbdrv::Bus> bus_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Record>> records_;  // every record until Terminate
  std::map<std::uint32_t, Record*> byId_;
  std::map<const KestrelDevice*, Record*> byRecord_;
};

usbdrv::LibraryInstance<Library> gInstance;

std::shared_ptr<Library> library() { return gInstance.Get(); }

// One transfer, waited for. The wait state is shared with the completion,
// which may come after a time-out has given up on it.
int sendAndWait(usbdrv::Bus& bus, std::uint32_t id, std::uint8_t endpoint, const std::uint8_t* data, std::uint32_t n) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
  };
  auto w = std::make_shared<Wait>();
  const int e = bus.Write(id, endpoint, data, n, [w](int status) {
    std::lock_guard<std::mutex> g(w->m);
    w->done = true;
    w->status = status;
    w->cv.notify_all();
  });
  if (e) return e;
  std::unique_lock<std::mutex> g(w->m);
  if (!w->cv.wait_for(g, kPipeOutLimit, [&] { return w->done; })) return ETIMEDOUT;
  return w->status;
}

}  // namespace

KESTREL_EXPORT int KestrelInitialize(void*, KestrelDeviceCallback callback) { return gInstance.Start(callback); }

KESTREL_EXPORT int KestrelTerminate(void) { return gInstance.End(); }

KESTREL_EXPORT int KestrelOnWmDeviceChange(uintptr_t, intptr_t) {
  if (auto lib = library()) lib->bus().Rescan();
  return 0;
}

KESTREL_EXPORT int KestrelOpenDevice(KestrelDevice** device) {
  auto lib = library();
  if (!lib) return ENXIO;
  Record* r = nullptr;
  return lib->Use(device, &r);
}

KESTREL_EXPORT int KestrelCloseDevice(KestrelDevice** device) {
  auto lib = library();
  if (!lib) return ENXIO;
  Record* r = nullptr;
  if (const int e = lib->Use(device, &r, false)) return e;
  lib->bus().Close(r->Id);
  lib->MarkClosed(r);
  return 0;
}

KESTREL_EXPORT int KestrelResetDevice(KestrelDevice**) { return ENOTSUP; }
KESTREL_EXPORT int KestrelCyclePort(KestrelDevice**) { return ENOTSUP; }

KESTREL_EXPORT int KestrelGetVersion(uint32_t* version) {
  if (!version) return EINVAL;
  *version = kVersion;
  return 0;
}

KESTREL_EXPORT int KestrelGetDescriptor(KestrelDevice** device, uint8_t type, uint8_t index, uint16_t language,
                                        uint8_t* buffer, uint32_t size, uint32_t* length) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (!buffer || !length) return EINVAL;
  Record* r = nullptr;
  if (type == 1) {
    if (const int e = lib->Use(device, &r, false)) return e;
    *length = std::min<std::uint32_t>(size, 18);
    std::memcpy(buffer, r->Info.Descriptor, *length);
    return 0;
  }
  if (type != 3) return ENOTSUP;
  if (const int e = lib->Use(device, &r)) return e;
  const int n = lib->bus().StringDescriptor(r->Id, index, language, buffer, size);
  if (n < 0) return -n;
  *length = static_cast<std::uint32_t>(n);
  return 0;
}

KESTREL_EXPORT int KestrelControlRequest(KestrelDevice**, uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t) {
  return ENOTSUP;
}
KESTREL_EXPORT int KestrelFeatureRequest(KestrelDevice**, uint8_t, uint16_t, uint16_t, uint32_t) { return ENOTSUP; }

KESTREL_EXPORT int KestrelOpenPipe(KestrelDevice** device, uint32_t pipe, KestrelDataCallback callback) {
  auto lib = library();
  if (!lib) return ENXIO;
  Record* r = nullptr;
  if (const int e = lib->Use(device, &r)) return e;
  if (pipe >= r->Abi.PipeCount) return EINVAL;
  const KestrelPipeRecord p = r->Abi.Pipes[pipe];
  if (!(p.EndpointAddress & 0x80)) return 0;  // OUT pipes need nothing until a write
  if (!callback) return EINVAL;
  KestrelDevice* abi = &r->Abi;
  return lib->bus().StartIn(r->Id, p.EndpointAddress, kInTransfers, kInSize,
                            [callback, abi, pipe](const std::uint8_t* bytes, std::uint32_t n) {
                              if (n == 0) return;  // a zero-length packet ends a transfer and carries nothing
                              auto* copy = static_cast<std::uint8_t*>(std::malloc(n));
                              if (!copy) return;
                              std::memcpy(copy, bytes, n);
                              callback(abi, pipe, copy, n);
                            });
}

KESTREL_EXPORT int KestrelClosePipe(KestrelDevice**, uint32_t) { return ENOTSUP; }
KESTREL_EXPORT int KestrelResetPipe(KestrelDevice**, uint32_t) { return ENOTSUP; }

KESTREL_EXPORT int KestrelPipeOut(KestrelDevice** device, uint32_t pipe, const uint8_t* data, uint32_t length) {
  auto lib = library();
  if (!lib) return ENXIO;
  if (!data && length) return EINVAL;
  Record* r = nullptr;
  if (const int e = lib->Use(device, &r)) return e;
  if (pipe >= r->Abi.PipeCount || (r->Abi.Pipes[pipe].EndpointAddress & 0x80)) return EINVAL;
  const KestrelPipeRecord p = r->Abi.Pipes[pipe];
  if (const int e = sendAndWait(lib->bus(), r->Id, p.EndpointAddress, data, length)) return e;
  // A transfer that fills its last packet is ended by a zero-length one.
  // The data was taken already: a failure here must not have it sent twice.
  if (length && p.MaxPacketSize && length % p.MaxPacketSize == 0)
    (void)sendAndWait(lib->bus(), r->Id, p.EndpointAddress, nullptr, 0);
  return 0;
}

// IN transfers are always kept under way: nothing to kick.
KESTREL_EXPORT int KestrelPipeInKick(KestrelDevice**, uint32_t) { return 0; }
