// Threads: see LoopbackRouter.h.
#include "LoopbackRouter.h"

LoopbackRouter::LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid)
    : host_(host),
      pcSimulation_(pcSimulation),
      clientPid_(clientPid),
      put_([this](const std::uint8_t* p, std::uint32_t n, VornProgramIdType to) {
        return host_.RouteToClient(p, n, to) == 0 ? PacketHold::Put::Placed : PacketHold::Put::Full;
      }) {}

int LoopbackRouter::Open() {
  if (onServerThread_) return kOpened;
  packet_.assign(VORN_MAX_DOWNLINK_PACKET, 0);
  held_.Clear();
  // Routing runs on the channel server's thread; a host that cannot offer
  // it has no router.
  if (!host_.AttachRouter(this)) return kFailed;
  onServerThread_ = true;
  return kOpened;
}

void LoopbackRouter::Close() {
  if (onServerThread_) {
    host_.AttachRouter(nullptr);  // returns once no routing pass runs
    onServerThread_ = false;
  }
  held_.Clear();
}

void LoopbackRouter::TxKick() {
  // The server thread routes after every commit of a client; attaching
  // routed what waited before.
}

std::uint32_t LoopbackRouter::RetryDelayMs() {
  return !held_.Empty() ? std::uint32_t(kRetryPause.count()) : plat::kInfinite;
}

void LoopbackRouter::Route() {
  held_.Retry(put_, Clock::now());
  std::uint32_t length = 0;
  VornProgramIdType source = 0;
  while (host_.RouteFromClient(packet_.data(), &length, &source) == 0) {
    const auto now = Clock::now();
    if (!pcSimulation_ || source == clientPid_) {
      host_.LogData(1, packet_.data(), length);
      // A packet of no bytes has no byte 0 to name its destination; it
      // goes back to its sender rather than wherever a stale byte points.
      held_.Offer(put_, packet_.data(), length, length > 0 ? packet_[0] : source, now);
    } else {
      host_.LogData(0, packet_.data(), length);
      held_.Offer(put_, packet_.data(), length, static_cast<VornProgramIdType>(clientPid_), now);
    }
  }
  held_.ReportDrops([this](const std::string& line) { host_.LogMessage(line); });
}

