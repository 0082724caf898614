// The USB HID transport: Lumo frames (without checksum) to a target that
// presents itself as a HID device. It watches for the devices of its table,
// uses the first matching one that arrives, cuts each frame into output
// reports and rebuilds frames from input reports. Only one device is used
// at a time; the main window hears whether one is present.
//
// While a device is open, sending holds at most kMaxFrames frames taken
// from the clients; the rest waits in the clients' channels, so a device
// that does not take reports pushes back on the senders. A frame is held
// until the write of every report of it is over: a report whose write
// failed is dropped by the device layer, and nothing here writes it again
// (to this device or the next), since the device may have carried it out.
// Without an open device that takes frames, every frame is dropped (after
// its "TX:" line), and so are the frames held when the device goes: a
// device plugged in later gets no stale requests.
//
// Threads: Open and Close on the main thread; TxKick from any thread (it
// only wakes the transmit thread, which takes the clients' packets). The
// notification callback (start and stop of a device) runs on the
// notification thread, and on the main thread during Close. Starting,
// stopping and the transmit thread's work are serialised by lock_, so a
// device is never closed under a send. The receive state is the HID reader
// thread's alone; the device's writer thread only counts into atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HidDevice.h"
#include "HidLumo.h"
#include "HidNotify.h"
#include "Transport.h"

class HidTransport : public Transport {
 public:
  // Frames taken from clients and not yet wholly taken by the device.
  static constexpr std::size_t kMaxFrames = 4;
  // The wanted devices, in the order they are tried.
  static std::vector<plat::HidDeviceMatch> DeviceTable();

  // trace: the developer's debug output (device-layer traces).
  HidTransport(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, plat::NotifyTrace trace = {});
  ~HidTransport() override;

  int Open() override;
  void Close() override;
  void TxKick() override;

  // Tests: a device is in use / open; frames held for sending.
  bool DeviceInUse();
  bool DeviceOpen();
  std::size_t FramesHeld();
  // Transmit passes finished (a test waits for the one its kick caused).
  std::uint64_t TxPasses() const { return txPasses_.load(); }

 private:
  struct Frame {
    std::vector<std::uint8_t> Bytes;
    std::size_t Reports = 0;
  };

  void OnDevice(int kind, plat::NotifyDeviceEntry* entry, const plat::HidDeviceInfo* info);
  void Start(plat::NotifyDeviceEntry& entry, std::uint16_t collection);
  void Stop();
  void Pump(plat::HidInput& input, int status);
  // The next client packet as a logged, numbered frame; false when none.
  bool TakeFrame(Frame& f);  // under lock_
  void TxThread();
  void Transmit();  // under lock_
  void Settle();    // under lock_: frames whose every write is over go
  void OnWritten(std::uint64_t generation);

  TransportHost& host_;
  std::atomic<std::uint8_t>& counter_;
  plat::NotifyTrace trace_;
  std::unique_ptr<plat::HidNotifier> notifier_;

  std::thread tx_;
  std::mutex txLock_;  // the two flags
  std::condition_variable txWake_;
  bool kicked_ = false, stopTx_ = false;
  std::atomic<std::uint64_t> txPasses_{0};

  std::mutex lock_;  // the fields below
  bool active_ = false;           // a device is in use (even if it could not be opened)
  std::string activePath_;
  plat::HidDevicePtr device_;  // open
  plat::HidCaps caps_;
  bool canSend_ = false;       // its output reports carry frame bytes
  std::deque<Frame> frames_;   // at most kMaxFrames, oldest first
  std::size_t handed_ = 0;     // reports of frames_, from the first, handed to the device
  std::size_t written_ = 0;    // of those, whose write is over

  // From the device's writer thread: Stop holds lock_ while it waits for
  // that thread, so it only counts here. A count from a device already
  // stopped carries an old generation and is ignored.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint32_t> newlyWritten_{0};

  hidlumo::Receiver receiver_;       // reader thread only
  std::vector<std::uint8_t> input_;  // reader thread only: one input report
};

// The factory for VORN_TL_USB_HID; its frame counter runs for the life of
// the program.
std::unique_ptr<Transport> MakeHidTransport(TransportHost& host, plat::NotifyTrace trace = {});
