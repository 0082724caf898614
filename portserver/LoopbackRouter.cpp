// Threads: see LoopbackRouter.h.
#include "LoopbackRouter.h"

LoopbackRouter::LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid)
    : host_(host), pcSimulation_(pcSimulation), clientPid_(clientPid) {}

int LoopbackRouter::Open() {
  if (thread_.joinable()) return kOpened;
  kick_ = plat::Event::createUnnamed(true, false);
  if (!kick_.valid()) return kFailed;
  stop_ = false;
  packet_.assign(VORN_MAX_DOWNLINK_PACKET, 0);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    kick_.close();
    return kFailed;
  }
  return kOpened;
}

void LoopbackRouter::Close() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(stopLock_);
    stop_ = true;
  }
  stopCv_.notify_all();
  kick_.set();
  thread_.join();
  kick_.close();
}

void LoopbackRouter::TxKick() {
  if (kick_.valid()) kick_.set();
}

void LoopbackRouter::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(stopLock_);
      if (stop_) return;
    }
    std::uint32_t length = 0;
    VornProgramIdType source = 0;
    // Reset before draining: a kick that comes during the drain is kept.
    kick_.reset();
    while (host_.LumoFromClient(packet_.data(), &length, &source) == 0) {
      if (!pcSimulation_ || source == clientPid_) {
        host_.LogData(1, packet_.data(), length);
        // A packet of no bytes has no byte 0 to name its destination; it
        // goes back to its sender rather than wherever a stale byte points.
        Route(packet_.data(), length, length > 0 ? packet_[0] : source);
      } else {
        host_.LogData(0, packet_.data(), length);
        Route(packet_.data(), length, static_cast<VornProgramIdType>(clientPid_));
      }
    }
    kick_.wait(plat::kInfinite);
  }
}

void LoopbackRouter::Route(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) {
  for (int attempt = 1; attempt <= kDeliveryTries; ++attempt) {
    if (host_.LumoToClient(packet, length, destination) == 0) return;
    if (attempt == kDeliveryTries) break;
    // The pause ends early when the router is stopped.
    std::unique_lock<std::mutex> g(stopLock_);
    if (stopCv_.wait_for(g, kRetryPause, [this] { return stop_; })) return;
  }
}
