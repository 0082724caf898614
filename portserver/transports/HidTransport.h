// The USB HID transport: Lumo frames (without checksum) to a target that
// presents itself as a HID device. It watches for the devices of its table,
// uses the first matching one that arrives, cuts each frame into output
// reports and rebuilds frames from input reports. Only one device is used
// at a time; the main window hears whether one is present.
//
// Threads: Open and Close on the main thread; TxKick from any thread. The
// notification callback (start and stop of a device) runs on the
// notification thread, and on the main thread during Close. Starting,
// stopping and each send are serialised by lock_, so a device is never
// closed under a send. The receive state is the HID reader thread's alone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HidDevice.h"
#include "HidLumo.h"
#include "HidNotify.h"
#include "Transport.h"

class HidTransport : public Transport {
 public:
  // The wanted devices, in the order they are tried.
  static std::vector<plat::HidDeviceMatch> DeviceTable();

  // trace: the developer's debug output (device-layer traces).
  HidTransport(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, plat::NotifyTrace trace = {});
  ~HidTransport() override;

  int Open() override;
  void Close() override;
  void TxKick() override;

  // Tests: a device is in use / open.
  bool DeviceInUse();
  bool DeviceOpen();

 private:
  void OnDevice(int kind, plat::NotifyDeviceEntry* entry, const plat::HidDeviceInfo* info);
  void Start(plat::NotifyDeviceEntry& entry);
  void Stop();
  void Pump(plat::HidInput& input);

  TransportHost& host_;
  std::atomic<std::uint8_t>& counter_;
  plat::NotifyTrace trace_;
  std::unique_ptr<plat::HidNotifier> notifier_;

  std::mutex lock_;  // the fields below
  bool active_ = false;           // a device is in use (even if it could not be opened)
  std::string activePath_;
  plat::HidDevicePtr device_;  // open and able to carry frames
  plat::HidCaps caps_;
  std::vector<std::uint8_t> frame_;  // the transmit frame, main thread under lock_

  hidlumo::Receiver receiver_;       // reader thread only
  std::vector<std::uint8_t> input_;  // reader thread only: one input report
};

// The factory for VORN_TL_USB_HID; its frame counter runs for the life of
// the program.
std::unique_ptr<Transport> MakeHidTransport(TransportHost& host, plat::NotifyTrace trace = {});
