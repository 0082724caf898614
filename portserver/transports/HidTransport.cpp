// Threads: see HidTransport.h.
#include "HidTransport.h"

namespace {

constexpr std::uint32_t kInputBuffers = 10;
constexpr std::uint32_t kClientPacketRoom = 65536;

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
    : host_(host), counter_(frameCounter), trace_(std::move(trace)), frame_(hidlumo::kHeaderSize + kClientPacketRoom) {}

HidTransport::~HidTransport() { Close(); }

int HidTransport::Open() {
  Close();
  host_.PostTlDeviceState(false, true);
  const int r = plat::HidNotifier::Init(
      DeviceTable(), {},
      [this](int kind, plat::NotifyDeviceEntry* e, const plat::HidDeviceInfo* info) { OnDevice(kind, e, info); },
      notifier_, trace_);
  if (r == 0) return kOpened;
  host_.PostTlDeviceState(false, false);  // not watching: the transport is not active
  return kFailed;
}

void HidTransport::Close() {
  if (!notifier_) return;
  notifier_->Terminate();  // the device in use is reported gone and stopped
  notifier_.reset();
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

void HidTransport::OnDevice(int kind, plat::NotifyDeviceEntry* entry, const plat::HidDeviceInfo*) {
  if (kind == plat::kHidArrived && entry && entry->Handle >= 0) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (active_) return;  // further devices wait until they are reported again
      active_ = true;
      activePath_ = entry->DevicePath;
    }
    Start(*entry);
  } else if (kind == plat::kHidGone && entry) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!active_ || entry->DevicePath != activePath_) return;
    }
    Stop();
  }
}

void HidTransport::Start(plat::NotifyDeviceEntry& entry) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A frame the last device left half-sent must not swallow the first
    // bytes of this one. The last reader has ended and the next one has not
    // started, so the receive state is free to touch here.
    receiver_.Reset();
    plat::HidDevicePtr d;
    const int r = plat::HidOpen(
        d, entry.Handle, kInputBuffers, [this](plat::HidInput& in, std::uintptr_t, int) { Pump(in); }, 0, trace_);
    if (r != plat::kHidOk) {
      // The device stays the one in use, with nothing moving, until it goes.
      if (trace_) trace_("USB HID: HidOpen failed " + std::to_string(r) + " [" + entry.DevicePath + "]\n");
      return;
    }
    plat::HidGetCaps(d.get(), &caps_);
    if (caps_.OutputReportLength < 2 || caps_.InputReportLength < 2) {
      // Not one frame byte fits into its reports: refused once, not retried
      // until the device comes again.
      host_.LogMessage("USB HID device " + entry.DevicePath + " not used: its reports cannot carry frames (input " +
                       std::to_string(caps_.InputReportLength) + ", output " +
                       std::to_string(caps_.OutputReportLength) + " bytes)");
      plat::HidClose(d);
      return;
    }
    plat::HidFlush(d.get());
    device_ = std::move(d);
    if (trace_) trace_("USB HID: using " + entry.DevicePath + "\n");
  }
  // Posted outside the lock: the post's handler kicks the transmit side.
  host_.PostTlDeviceState(true, true);
}

void HidTransport::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (device_ && trace_) trace_("USB HID: stopped using " + activePath_ + "\n");
    plat::HidClose(device_);
    // Free for the next device before anyone hears that this one is gone.
    active_ = false;
    activePath_.clear();
  }
  host_.PostTlDeviceState(false, true);
}

void HidTransport::TxKick() {
  std::lock_guard<std::mutex> g(lock_);
  // Without a device the packets wait in their channels; the device's
  // arrival kicks the transmit side again.
  if (!device_) return;
  std::uint32_t n = 0;
  VornProgramIdType source = 0;
  while (host_.LumoFromClient(frame_.data() + hidlumo::kHeaderSize, &n, &source) == 0) {
    if (n > hidlumo::kMaxPacket) {
      host_.LogMessage("USB HID: packet of " + std::to_string(n) + " bytes from program id " +
                       std::to_string(source) + " is too long for a frame and was dropped");
      continue;
    }
    hidlumo::BuildHeader(frame_.data(), n, std::uint8_t(counter_.fetch_add(1) << 4));
    const std::size_t size = n + hidlumo::kHeaderSize;
    host_.LogData(0, frame_.data(), std::uint32_t(size));
    const std::size_t reports = hidlumo::ReportCount(size, caps_.OutputReportLength);
    for (std::size_t i = 0; i < reports; ++i) {
      auto report = plat::HidAllocReport(caps_.OutputReportLength);
      if (!report) break;  // out of memory: the rest of the frame is lost
      hidlumo::FillReport(report->Data(), report->Length(), caps_.OutputReportId, frame_.data(), size, i);
      plat::HidWrite(device_.get(), std::move(report));
    }
  }
}

void HidTransport::Pump(plat::HidInput& input) {
  // Sized from the device: a report longer than any fixed buffer still fits.
  const std::uint16_t len = input.InputReportLength();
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
