// Lumo over the second USB driver library (libHalyard.so): its 25 entry
// points bound by name (the library found by the system's search, then in
// two fallback folders beside the program), and the transport that opens
// each arriving device, keeps the first that matches, sets up queues on its
// bulk pipes, sends from the transmit thread (with a zero-length packet
// after a frame that fills its last USB packet) and polls the IN pipe from
// the main thread, at most kRxPasses reads a kick.
//
// Threads: Open, Close, RxKick and the binding on the main thread; the
// device and queue callbacks on the library's thread; sending on the
// transmit thread. The current device and pipes are replaced and used
// under lock_; the receive buffer belongs to the main thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HalyardApi.h"
#include "Library.h"
#include "UsbLink.h"

struct HalyardEntryPoints {
  HalyardGetDllVersionFn GetDllVersion = nullptr;
  HalyardGetDriverVersionFn GetDriverVersion = nullptr;
  HalyardInitializeFn Initialize = nullptr;
  HalyardTerminateFn Terminate = nullptr;
  HalyardEnumerateFn Enumerate = nullptr;
  HalyardGetDevicePathFn GetDevicePath = nullptr;
  HalyardOpenDeviceFn OpenDevice = nullptr;
  HalyardCloseDeviceFn CloseDevice = nullptr;
  HalyardCyclePortFn CyclePort = nullptr;
  HalyardResetDeviceFn ResetDevice = nullptr;
  HalyardGetDeviceDescriptorFn GetDeviceDescriptor = nullptr;
  HalyardGetConfigDescriptorFn GetConfigDescriptor = nullptr;
  HalyardGetStringDescriptorFn GetStringDescriptor = nullptr;
  HalyardControlRequestFn ControlRequest = nullptr;
  HalyardFeatureRequestFn FeatureRequest = nullptr;
  HalyardSelectInterfaceFn SelectInterface = nullptr;
  HalyardGetPipeInfoFn GetPipeInfo = nullptr;
  HalyardResetPipeFn ResetPipe = nullptr;
  HalyardAbortPipeFn AbortPipe = nullptr;
  HalyardOpenPipeFn OpenPipe = nullptr;
  HalyardClosePipeFn ClosePipe = nullptr;
  HalyardSetupPipeQueueFn SetupPipeQueue = nullptr;
  HalyardSetupPipeQueueExFn SetupPipeQueueEx = nullptr;
  HalyardWritePipeFn WritePipe = nullptr;
  HalyardReadPipeFn ReadPipe = nullptr;
};

class HalyardBinding {
 public:
  static constexpr const char* kFileName = "libHalyard.so";
  // Where the library is looked for, in order: the plain name, then the
  // two folders beside the program (never the current directory, which
  // whoever starts the server chooses).
  static std::vector<std::string> Candidates(const std::string& programDir);
  // Loads the first candidate that loads and binds the 25 entry points in
  // order; 0, or the error of the first failure, after which nothing stays
  // loaded or bound.
  int Load(const std::vector<std::string>& candidates);
  bool Bound() const { return bound_; }
  const HalyardEntryPoints& Api() const { return api_; }

 private:
  plat::Library lib_;
  HalyardEntryPoints api_;
  bool bound_ = false;
};

class HalyardTransport : public UsbLink {
 public:
  static constexpr std::uint32_t kQueueTransfers = 10;
  static constexpr std::uint32_t kQueueTransferSize = 4096;
  static constexpr std::uint32_t kRxBufferSize = 65541;
  static constexpr std::uint32_t kCloseWaitMs = 10000;
  // Reads in one receive kick, after which the next kick goes on.
  static constexpr int kRxPasses = 99;

  HalyardTransport(TransportHost& host, const HalyardEntryPoints& api, std::uint16_t vendorId, std::uint16_t productId,
                   std::atomic<std::uint8_t>& frameCounter, std::uint32_t closeWaitMs = kCloseWaitMs);
  ~HalyardTransport() override;

  int Open() override;
  void Close() override;
  void RxKick() override;

  // Tests: the device taken, or nullptr.
  HalyardDevice* Current();

 private:
  static void OnDevice(std::uint32_t event, HalyardDevice* device);
  static void OnOutQueue(void*);
  static void OnInQueue(void*);
  void Arrived(HalyardDevice* device);
  void Removed(HalyardDevice* device);
  bool Matches(HalyardDevice* device, const std::uint8_t* descriptor);
  void SetUpPipes(HalyardDevice* device);
  bool Ready() override;
  int Send(const std::uint8_t* frame, std::uint32_t size) override;

  const HalyardEntryPoints& api_;
  const std::uint32_t closeWaitMs_;
  bool open_ = false;

  std::mutex lock_;
  HalyardDevice* current_ = nullptr;
  HalyardPipe* in_ = nullptr;
  HalyardPipe* out_ = nullptr;
  std::uint16_t outMaxPacket_ = 0;

  std::vector<std::uint8_t> rx_;  // main thread only
};

std::unique_ptr<Transport> MakeHalyardTransport(TransportHost& host, std::uint16_t vendorId, std::uint16_t productId);
