// Lumo over the first USB driver library (libKestrel.so): the library's 16
// entry points bound by name, and the transport that takes the first
// device with the expected ids, opens its bulk pipes, sends frames from the
// transmit thread and receives them in the library's data callback.
//
// Threads: Open, Close and the binding on the main thread; the device and
// data callbacks on the library's thread; sending on the transmit thread.
// The current device and OUT pipe index are replaced and read under lock_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KestrelApi.h"
#include "Library.h"
#include "UsbLink.h"

struct KestrelEntryPoints {
  KestrelInitializeFn Initialize = nullptr;
  KestrelTerminateFn Terminate = nullptr;
  KestrelOnWmDeviceChangeFn OnWmDeviceChange = nullptr;
  KestrelOpenDeviceFn OpenDevice = nullptr;
  KestrelCloseDeviceFn CloseDevice = nullptr;
  KestrelResetDeviceFn ResetDevice = nullptr;
  KestrelCyclePortFn CyclePort = nullptr;
  KestrelGetVersionFn GetVersion = nullptr;
  KestrelGetDescriptorFn GetDescriptor = nullptr;
  KestrelControlRequestFn ControlRequest = nullptr;
  KestrelFeatureRequestFn FeatureRequest = nullptr;
  KestrelOpenPipeFn OpenPipe = nullptr;
  KestrelClosePipeFn ClosePipe = nullptr;
  KestrelResetPipeFn ResetPipe = nullptr;
  KestrelPipeOutFn PipeOut = nullptr;
  KestrelPipeInKickFn PipeInKick = nullptr;
};

// The library, loaded at most once per run and bound by name.
class KestrelBinding {
 public:
  static constexpr const char* kFileName = "libKestrel.so";
  // Loads `file` (a plain name goes through the system's library search)
  // and binds the 16 entry points; 0, or the error of the first failure,
  // after which nothing stays loaded.
  int Load(const std::string& file = kFileName);
  bool Bound() const { return bound_; }
  const KestrelEntryPoints& Api() const { return api_; }
  // The machine's devices changed: the library looks again.
  void DeviceChange();

 private:
  plat::Library lib_;
  KestrelEntryPoints api_;
  bool bound_ = false;
};

class KestrelTransport : public UsbLink {
 public:
  static constexpr std::uint32_t kArrivalWaitMs = 1000;

  KestrelTransport(TransportHost& host, const KestrelEntryPoints& api, std::uint16_t vendorId, std::uint16_t productId,
                   std::atomic<std::uint8_t>& frameCounter, std::uint32_t arrivalWaitMs = kArrivalWaitMs);
  ~KestrelTransport() override;

  int Open() override;
  void Close() override;

  // Tests: the device taken, or nullptr.
  KestrelDevice* Current();

 private:
  static int OnDevice(std::uint32_t event, KestrelDevice* device);
  static int OnData(KestrelDevice* device, std::uint32_t pipe, std::uint8_t* buffer, std::uint32_t size);
  void Arrived(KestrelDevice* device);
  void Removed(KestrelDevice* device);
  int Send(const std::uint8_t* frame, std::uint32_t size) override;

  const KestrelEntryPoints& api_;
  const std::uint16_t vendorId_, productId_;
  const std::uint32_t arrivalWaitMs_;
  bool open_ = false;

  std::mutex lock_;
  std::condition_variable taken_;
  KestrelDevice* current_ = nullptr;
  std::uint32_t outPipe_ = 0;
};

// The factory the transport-layer manager calls for the first USB library:
// binds the library on first use (it then stays loaded); nullptr when it
// cannot be loaded.
std::unique_ptr<Transport> MakeKestrelTransport(TransportHost& host, std::uint16_t vendorId, std::uint16_t productId);
// Passes a device-change notification to the library while it is loaded.
void KestrelDeviceChange();
