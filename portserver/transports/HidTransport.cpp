// Threads: see HidTransport.h.
#include "HidTransport.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint32_t kInputBuffers = 10;
constexpr std::uint32_t kClientPacketRoom = 65536;

// Why a device is not used, and until when, in the user's words. A node
// whose mode lets the user in later is tried again.
std::string WhyNotUsed(int error) {
  if (error == EACCES || error == EPERM)
    return std::string(std::strerror(error)) +
           " (a udev rule gives access, see the README); not used until it is plugged in again or its permissions "
           "change";
  const std::string why = error == EBUSY ? "it is held by another program" : std::strerror(error);
  return why + "; not used until it is plugged in again";
}

}  // namespace

std::vector<plat::HidDeviceMatch> HidTransport::DeviceTable() {
  constexpr std::uint8_t kFlags = plat::HidDeviceMatch::kShared | plat::HidDeviceMatch::kMatchIds;
  return {{0x0B0E, 0x8120, kFlags, 0x000B, 0},
          {0x0B0E, 0x9300, kFlags, 0x000B, 0},
          {0x0B0E, 0x9330, kFlags, 0x000B, 0},
          {0x0B0E, 0x9350, kFlags, 0x000B, 0},
          {0x0000, 0x0000, kFlags, 0xFF58, 0}};
}

HidTransport::HidTransport(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, plat::NotifyTrace trace)
    : host_(host), counter_(frameCounter), trace_(std::move(trace)) {}

HidTransport::~HidTransport() { Close(); }

int HidTransport::Open() {
  Close();
  host_.PostTlDeviceState(false, true);
  const int r = plat::HidNotifier::Init(
      DeviceTable(), {},
      [this](int kind, plat::NotifyDeviceEntry* e, const plat::HidDeviceInfo* info) { OnDevice(kind, e, info); },
      notifier_, trace_);
  if (r != 0) {
    host_.PostTlDeviceState(false, false);  // not watching: the transport is not active
    return kFailed;
  }
  {
    std::lock_guard<std::mutex> g(txLock_);
    stopTx_ = false;
    // A kick left from before the last close would find no device yet and
    // drop what clients sent meanwhile; the device's arrival kicks anyway.
    kicked_ = false;
  }
  try {
    tx_ = std::thread([this] { TxThread(); });
  } catch (const std::system_error&) {
    Close();
    return kFailed;
  }
  return kOpened;
}

void HidTransport::Close() {
  if (tx_.joinable()) {
    {
      std::lock_guard<std::mutex> g(txLock_);
      stopTx_ = true;
    }
    txWake_.notify_all();
    tx_.join();
  }
  if (!notifier_) return;
  notifier_->Terminate();  // the device in use is reported gone and stopped
  notifier_.reset();
  {
    // Frames taken and not sent go with the transport.
    std::lock_guard<std::mutex> g(lock_);
    frames_.clear();
    handed_ = written_ = 0;
  }
  host_.PostTlDeviceState(false, false);
}

bool HidTransport::DeviceInUse() {
  std::lock_guard<std::mutex> g(lock_);
  return active_;
}

bool HidTransport::DeviceOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return device_ != nullptr;
}

std::size_t HidTransport::FramesHeld() {
  std::lock_guard<std::mutex> g(lock_);
  return frames_.size();
}

void HidTransport::OnDevice(int kind, plat::NotifyDeviceEntry* entry, const plat::HidDeviceInfo* info) {
  if (kind == plat::kHidArrived && entry && entry->Handle >= 0) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (active_) return;  // further devices wait until they are reported again
      active_ = true;
      activePath_ = entry->DevicePath;
    }
    Start(*entry, info ? info->Collection : 0);
  } else if (kind == plat::kHidOpenFailed && entry && info) {
    // Given up after its tries: the user hears why it is not used.
    host_.LogMessage("USB HID device " + entry->DevicePath + " could not be opened: " + WhyNotUsed(info->OpenError));
  } else if (kind == plat::kHidGone && entry) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!active_ || entry->DevicePath != activePath_) return;
    }
    Stop();
  }
}

void HidTransport::Start(plat::NotifyDeviceEntry& entry, std::uint16_t collection) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A frame the last device left half-sent must not swallow the first
    // bytes of this one. The last reader has ended and the next one has not
    // started, so the receive state is free to touch here.
    receiver_.Reset();
    plat::HidDevicePtr d;
    const std::uint64_t generation = generation_.load();
    const int r = plat::HidOpen(
        d, entry.Handle, kInputBuffers, [this](plat::HidInput& in, std::uintptr_t, int status) { Pump(in, status); },
        0, trace_, collection, [this, generation](int) { OnWritten(generation); });
    if (r != plat::kHidOk) {
      // The device stays the one in use, with nothing moving, until it goes.
      if (trace_) trace_("USB HID: HidOpen failed " + std::to_string(r) + " [" + entry.DevicePath + "]\n");
      return;
    }
    plat::HidGetCaps(d.get(), &caps_);
    const bool canReceive = caps_.InputReportLength >= 2;
    canSend_ = caps_.OutputReportLength >= 2;
    if (!canSend_ || !canReceive) {
      // A side whose reports hold no frame byte is not used; a device with
      // neither is refused once, not retried until it comes again.
      const char* side = canSend_ ? " partly used: its input" : canReceive ? " partly used: its output" : " not used: its";
      host_.LogMessage("USB HID device " + entry.DevicePath + side + " reports cannot carry frames (input " +
                       std::to_string(caps_.InputReportLength) + ", output " +
                       std::to_string(caps_.OutputReportLength) + " bytes)");
      if (!canSend_ && !canReceive) {
        plat::HidClose(d);
        return;
      }
    }
    plat::HidFlush(d.get());
    device_ = std::move(d);
    if (trace_) trace_("USB HID: using " + entry.DevicePath + "\n");
  }
  // Packets clients sent while the device was being opened go to it.
  TxKick();
  // Posted outside the lock: the post's handler kicks the transmit side.
  host_.PostTlDeviceState(true, true);
}

void HidTransport::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (device_ && trace_) trace_("USB HID: stopped using " + activePath_ + "\n");
    // After the close the device's threads have ended; counts of its writes
    // that come later carry an old generation and are ignored.
    plat::HidClose(device_);
    generation_.fetch_add(1);
    newlyWritten_ = 0;
    // A device that went takes its frames with it: what it took in part
    // must not reach the next one twice, nor a device plugged in later as
    // a stale request.
    frames_.clear();
    handed_ = written_ = 0;
    // Free for the next device before anyone hears that this one is gone.
    active_ = false;
    activePath_.clear();
  }
  // What waits in the clients' channels behind the held frames is dropped
  // now, not when the next device comes.
  TxKick();
  host_.PostTlDeviceState(false, true);
}

void HidTransport::OnWritten(std::uint64_t generation) {
  // Taken or failed alike: a failed report was dropped by the layer.
  if (generation != generation_.load()) return;
  newlyWritten_.fetch_add(1);
  TxKick();
}

void HidTransport::TxKick() {
  {
    std::lock_guard<std::mutex> g(txLock_);
    kicked_ = true;
  }
  txWake_.notify_one();
}

void HidTransport::TxThread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(txLock_);
      txWake_.wait(g, [this] { return kicked_ || stopTx_; });
      if (stopTx_) return;
      kicked_ = false;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      Transmit();
    }
    txPasses_.fetch_add(1);
  }
}

void HidTransport::Settle() {
  written_ += newlyWritten_.exchange(0);
  while (!frames_.empty() && written_ >= frames_.front().Reports) {
    written_ -= frames_.front().Reports;
    handed_ -= std::min(handed_, frames_.front().Reports);
    frames_.pop_front();
  }
}

bool HidTransport::TakeFrame(Frame& f) {
  for (;;) {
    f.Bytes.resize(hidlumo::kHeaderSize + kClientPacketRoom);
    std::uint32_t n = 0;
    VornProgramIdType source = 0;
    if (host_.LumoFromClient(f.Bytes.data() + hidlumo::kHeaderSize, &n, &source) != 0) return false;
    if (n > hidlumo::kMaxPacket) {
      host_.LogMessage("USB HID: packet of " + std::to_string(n) + " bytes from program id " +
                       std::to_string(source) + " is too long for a frame and was dropped");
      continue;
    }
    hidlumo::BuildHeader(f.Bytes.data(), n, std::uint8_t(counter_.fetch_add(1) << 4));
    f.Bytes.resize(n + hidlumo::kHeaderSize);
    host_.LogData(0, f.Bytes.data(), std::uint32_t(f.Bytes.size()));
    return true;
  }
}

void HidTransport::Transmit() {
  if (!device_ || !canSend_) {
    // No open device that takes frames: each frame is dropped after its
    // "TX:" line, as it would be on the wire; waiting in the channels it
    // would reach a device plugged in minutes later as a stale request.
    frames_.clear();
    handed_ = written_ = 0;
    Frame f;
    while (TakeFrame(f)) {
    }
    return;
  }
  Settle();
  while (frames_.size() < kMaxFrames) {
    Frame f;
    if (!TakeFrame(f)) break;
    f.Reports = hidlumo::ReportCount(f.Bytes.size(), caps_.OutputReportLength);
    frames_.push_back(std::move(f));
  }
  // Every report of the held frames not yet handed to this device.
  std::size_t first = 0;
  for (const Frame& f : frames_) {
    for (std::size_t i = 0; i < f.Reports; ++i) {
      if (first + i < handed_) continue;
      auto report = plat::HidAllocReport(caps_.OutputReportLength);
      if (!report) return;  // out of memory: tried again on the next kick
      hidlumo::FillReport(report->Data(), report->Length(), caps_.OutputReportId, f.Bytes.data(), f.Bytes.size(), i);
      plat::HidWrite(device_.get(), std::move(report));
      ++handed_;
    }
    first += f.Reports;
  }
}

void HidTransport::Pump(plat::HidInput& input, int status) {
  // A report of a wrong length was dropped by the device layer: like a
  // failed read, it is not reported, since a device sending nothing else
  // would fill the log with one line a report.
  if (status == plat::kHidInvalidData) return;
  // Sized from the device: a report longer than any fixed buffer still fits.
  const std::uint16_t len = input.InputReportLength();
  if (len == 0) return;
  input_.resize(len);
  int r;
  while ((r = input.Read(len, input_.data())) == plat::kHidOk || r == plat::kHidMoreData) {
    receiver_.Feed(input_.data() + 1, len - 1u, [this](const std::uint8_t* frame, std::uint32_t size) {
      host_.LogData(1, frame, size);
      if (size > hidlumo::kHeaderSize)
        host_.LumoToClient(frame + hidlumo::kHeaderSize, size - hidlumo::kHeaderSize, frame[hidlumo::kHeaderSize]);
    });
    if (r == plat::kHidOk) break;
  }
}

namespace {
// The HID transport numbers its frames for the life of the program.
std::atomic<std::uint8_t> gHidFrameCounter{0};
}  // namespace

std::unique_ptr<Transport> MakeHidTransport(TransportHost& host, plat::NotifyTrace trace) {
  return std::make_unique<HidTransport>(host, gHidFrameCounter, std::move(trace));
}
