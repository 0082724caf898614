// Threads: see UsbLink.h.
#include "UsbLink.h"

#include <chrono>

#include "LumoFrame.h"
#include "UsbFrames.h"

UsbLink::UsbLink(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, const char* name)
    : host_(host),
      name_(name),
      counter_(frameCounter),
      // Made once, before any library thread can kick it, and kept until the
      // transport goes.
      kick_(plat::Event::createUnnamed(true, false)),
      frame_(usbframe::kHeaderSize + lumo::kClientPacketRoom) {}

UsbLink::~UsbLink() { StopTx(0); }

bool UsbLink::StartTx() {
  if (!kick_.valid() || thread_.joinable()) return false;
  stop_ = false;
  std::promise<void> ended;
  ended_ = ended.get_future();
  try {
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
      TxThread();
      ended.set_value();
    });
  } catch (...) {
    return false;
  }
  return true;
}

void UsbLink::StopTx(std::uint32_t reportAfterMs) {
  if (!thread_.joinable()) return;
  stop_ = true;
  kick_.set();
  if (reportAfterMs &&
      ended_.wait_for(std::chrono::milliseconds(reportAfterMs)) != std::future_status::ready)
    host_.LogMessage(std::string(name_) + ": the transmit thread did not end in time; still waiting for it");
  thread_.join();
}

bool UsbLink::TakeClientPacket(std::uint32_t* n) {
  VornProgramIdType source = 0;
  while (host_.LumoFromClient(frame_.data() + usbframe::kHeaderSize, n, &source) == 0) {
    if (*n == 0) continue;
    if (*n > lumo::kMaxTxPacket) {
      // The 16-bit Length field cannot carry it; wrapping it would send a
      // different, shorter frame.
      host_.LogMessage(std::string(name_) + ": packet of " + std::to_string(*n) + " bytes from program id " +
                       std::to_string(source) + " is too long for a frame and was dropped");
      continue;
    }
    return true;
  }
  return false;
}

void UsbLink::TxThread() {
  pending_ = 0;
  for (;;) {
    kick_.wait(plat::kInfinite);
    kick_.reset();
    if (stop_) {
      stop_ = false;
      return;
    }
    while (Ready()) {
      if (pending_ == 0) {
        std::uint32_t n = 0;
        if (!TakeClientPacket(&n)) break;
        pending_ = usbframe::Build(frame_.data(), n, static_cast<std::uint8_t>(counter_.load() << 4));
      }
      host_.LogData(0, frame_.data(), pending_);
      if (Send(frame_.data(), pending_) != 0) break;  // stays pending until the next kick
      pending_ = 0;
      counter_.fetch_add(1);
    }
  }
}

void UsbLink::Deliver(const std::uint8_t* buffer, std::uint32_t size) {
  usbframe::Parse(buffer, size, [this](const std::uint8_t* frame, std::uint32_t frameSize) {
    host_.LogData(1, frame, frameSize);
    const std::uint32_t n = frameSize - usbframe::kHeaderSize;
    if (n >= 1) host_.LumoToClient(frame + usbframe::kHeaderSize, n, frame[usbframe::kHeaderSize]);
  });
}
