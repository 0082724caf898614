// Threads: see KestrelTransport.h. The library's callbacks carry no context
// of ours: they reach the open transport through gActive, which is set
// before KestrelInitialize and cleared only after KestrelTerminate, after
// which the library calls nothing.
#include "KestrelTransport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

std::atomic<KestrelTransport*> gActive{nullptr};

}  // namespace

int KestrelBinding::Load(const std::string& file) {
  if (bound_) return 0;
  if (const int e = lib_.Open(file)) return e;
  KestrelEntryPoints a;
  const bool ok = lib_.Bind("KestrelInitialize", a.Initialize) && lib_.Bind("KestrelTerminate", a.Terminate) &&
                  lib_.Bind("KestrelOnWmDeviceChange", a.OnWmDeviceChange) &&
                  lib_.Bind("KestrelOpenDevice", a.OpenDevice) && lib_.Bind("KestrelCloseDevice", a.CloseDevice) &&
                  lib_.Bind("KestrelResetDevice", a.ResetDevice) && lib_.Bind("KestrelCyclePort", a.CyclePort) &&
                  lib_.Bind("KestrelGetVersion", a.GetVersion) &&
                  lib_.Bind("KestrelGetDescriptor", a.GetDescriptor) &&
                  lib_.Bind("KestrelControlRequest", a.ControlRequest) &&
                  lib_.Bind("KestrelFeatureRequest", a.FeatureRequest) && lib_.Bind("KestrelOpenPipe", a.OpenPipe) &&
                  lib_.Bind("KestrelClosePipe", a.ClosePipe) && lib_.Bind("KestrelResetPipe", a.ResetPipe) &&
                  lib_.Bind("KestrelPipeOut", a.PipeOut) && lib_.Bind("KestrelPipeInKick", a.PipeInKick);
  if (!ok) {
    lib_.Close();
    return ELIBBAD;
  }
  api_ = a;
  bound_ = true;
  return 0;
}

void KestrelBinding::DeviceChange() {
  if (bound_) api_.OnWmDeviceChange(0, 0);
}

KestrelTransport::KestrelTransport(TransportHost& host, const KestrelEntryPoints& api, std::uint16_t vendorId,
                                   std::uint16_t productId, std::atomic<std::uint8_t>& frameCounter,
                                   std::uint32_t arrivalWaitMs)
    : UsbLink(host, frameCounter, "Kestrel"),
      api_(api),
      vendorId_(vendorId),
      productId_(productId),
      arrivalWaitMs_(arrivalWaitMs) {}

KestrelTransport::~KestrelTransport() { Close(); }

KestrelDevice* KestrelTransport::Current() {
  std::lock_guard<std::mutex> g(lock_);
  return current_;
}

int KestrelTransport::Open() {
  host_.PostTlDeviceState(false, true);
  gActive = this;
  const int r = api_.Initialize(nullptr, &KestrelTransport::OnDevice);
  {
    // A device already plugged in is reported before the transport counts
    // as open; the wait ends as soon as it is taken.
    std::unique_lock<std::mutex> g(lock_);
    if (r == 0 && !current_)
      taken_.wait_for(g, std::chrono::milliseconds(arrivalWaitMs_), [&] { return current_ != nullptr; });
  }
  if (r != 0) {
    gActive = nullptr;
    return kFailed;
  }
  if (!StartTx()) {
    api_.Terminate();
    gActive = nullptr;
    return kFailed;
  }
  open_ = true;
  return kOpened;
}

void KestrelTransport::Close() {
  if (!open_) return;
  open_ = false;
  StopTx(0);
  api_.Terminate();
  gActive = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    current_ = nullptr;
  }
  host_.PostTlDeviceState(false, false);
}

int KestrelTransport::OnDevice(std::uint32_t event, KestrelDevice* device) {
  KestrelTransport* t = gActive.load();
  if (!t || !device) return 0;
  if (event == KESTREL_EVENT_ARRIVED) t->Arrived(device);
  else if (event == KESTREL_EVENT_REMOVED) t->Removed(device);
  return 0;
}

void KestrelTransport::Arrived(KestrelDevice* device) {
  if (device->VendorId != vendorId_ || device->ProductId != productId_) return;
  const std::uint32_t pipes = std::min<std::uint32_t>(device->PipeCount, KESTREL_MAX_PIPES);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (current_) return;
    for (std::uint32_t i = 0; i < pipes; ++i)
      if (device->Pipes[i].Type == KESTREL_PIPE_BULK && !(device->Pipes[i].EndpointAddress & 0x80)) outPipe_ = i;
    current_ = device;
  }
  taken_.notify_all();
  // The library reads the record through this variable; ours stays the
  // one the transmit thread reads under the lock.
  KestrelDevice* ref = device;
  for (std::uint32_t i = 0; i < pipes; ++i)
    if (device->Pipes[i].Type == KESTREL_PIPE_BULK) api_.OpenPipe(&ref, i, &KestrelTransport::OnData);
  host_.PostTlDeviceState(true, true);
}

void KestrelTransport::Removed(KestrelDevice* device) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Another device leaving leaves the target in use.
    if (device != current_) return;
    current_ = nullptr;
  }
  host_.PostTlDeviceState(false, true);
}

int KestrelTransport::OnData(KestrelDevice*, std::uint32_t, std::uint8_t* buffer, std::uint32_t size) {
  if (KestrelTransport* t = gActive.load(); t && buffer) t->Deliver(buffer, size);
  std::free(buffer);
  return 0;
}

int KestrelTransport::Send(const std::uint8_t* frame, std::uint32_t size) {
  KestrelDevice* device;
  std::uint32_t out;
  {
    std::lock_guard<std::mutex> g(lock_);
    device = current_;
    out = outPipe_;
  }
  // Outside the lock: the write waits for the device, whose removal is
  // reported on the thread that completes it. The record stays valid until
  // the library ends, so a device that left only makes the write fail.
  return api_.PipeOut(&device, out, frame, size);
}

namespace {

KestrelBinding& binding() {
  static KestrelBinding b;
  return b;
}

}  // namespace

std::unique_ptr<Transport> MakeKestrelTransport(TransportHost& host, std::uint16_t vendorId, std::uint16_t productId) {
  static std::atomic<std::uint8_t> counter{0};
  if (binding().Load() != 0) return nullptr;
  return std::make_unique<KestrelTransport>(host, binding().Api(), vendorId, productId, counter);
}

void KestrelDeviceChange() { binding().DeviceChange(); }
