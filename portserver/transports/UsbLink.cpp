// Threads: see UsbLink.h.
#include "UsbLink.h"

#include <chrono>

#include "LumoFrame.h"
#include "UsbFrames.h"

UsbLink::UsbLink(TransportHost& host, std::atomic<std::uint8_t>& frameCounter, const char* name,
                 std::uint16_t vendorId, std::uint16_t productId)
    : host_(host),
      name_(name),
      vendorId_(vendorId),
      productId_(productId),
      counter_(frameCounter),
      // Made once, before any library thread can kick it, and kept until the
      // transport goes.
      kick_(plat::Event::createUnnamed(true, false)),
      frame_(usbframe::kHeaderSize + lumo::kClientPacketRoom) {}

// StopTx(0) waits for the thread without any report, and does nothing when no thread runs.
UsbLink::~UsbLink() { StopTx(0); }

bool UsbLink::StartTx() {
  // Also refused while a thread from an earlier StartTx still runs.
  if (!kick_.valid() || thread_.joinable()) return false;
  stop_ = false;
  std::promise<void> ended;
  // ended_ becomes ready when TxThread returns; StopTx waits on it only to report a slow end, then
  // joins.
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
  return lumo::TakeFramablePacket(
      [this](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) { return host_.LumoFromClient(b, l, s); },
      [this](const std::string& m) { host_.LogMessage(m); }, name_, frame_.data() + usbframe::kHeaderSize, n);
}

void UsbLink::TxThread() {
  pending_ = 0;
  for (;;) {
    kick_.wait(plat::kInfinite);
    // Reset right after the wait: a kick that comes while frames are being sent sets the event
    // again, so the next wait returns at once.
    kick_.reset();
    if (stop_) {
      stop_ = false;
      return;
    }
    while (Ready()) {
      // A frame that Send refused stays in frame_ with its size in pending_, and goes out again
      // before a new packet is taken.
      if (pending_ == 0) {
        std::uint32_t n = 0;
        if (!TakeClientPacket(&n)) break;
        // The counter's low four bits become the control byte's high nibble: counter 0x13 gives
        // control 0x30. The counter only moves on after Send takes the frame.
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
    // A frame whose Length is 1 has no packet byte and is only logged; the packet's first byte is
    // passed as the program id.
    if (n >= 1) host_.LumoToClient(frame + usbframe::kHeaderSize, n, frame[usbframe::kHeaderSize]);
  });
}
