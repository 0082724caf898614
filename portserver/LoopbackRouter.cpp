// Threads: see LoopbackRouter.h.
#include "LoopbackRouter.h"

#include <string>

LoopbackRouter::LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid)
    : host_(host), pcSimulation_(pcSimulation), clientPid_(clientPid) {}

int LoopbackRouter::Open() {
  if (onServerThread_) return kOpened;
  packet_.assign(VORN_MAX_DOWNLINK_PACKET, 0);
  held_.clear();
  heldCount_ = 0;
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
  held_.clear();
  heldCount_ = 0;
}

void LoopbackRouter::TxKick() {
  // The server thread routes after every commit of a client; attaching
  // routed what waited before.
}

std::uint32_t LoopbackRouter::RetryDelayMs() {
  return heldCount_ ? std::uint32_t(kRetryPause.count()) : plat::kInfinite;
}

void LoopbackRouter::Route() {
  RetryHeld(Clock::now());
  std::uint32_t length = 0;
  VornProgramIdType source = 0;
  while (host_.RouteFromClient(packet_.data(), &length, &source) == 0) {
    const auto now = Clock::now();
    if (!pcSimulation_ || source == clientPid_) {
      host_.LogData(1, packet_.data(), length);
      // A packet of no bytes has no byte 0 to name its destination; it
      // goes back to its sender rather than wherever a stale byte points.
      Offer(packet_.data(), length, length > 0 ? packet_[0] : source, now);
    } else {
      host_.LogData(0, packet_.data(), length);
      Offer(packet_.data(), length, static_cast<VornProgramIdType>(clientPid_), now);
    }
  }
}

void LoopbackRouter::Offer(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                           Clock::time_point now) {
  auto it = held_.find(destination);
  // Packets for one destination keep their order: none passes a held one.
  if (it == held_.end() || it->second.empty()) {
    if (host_.RouteToClient(packet, length, destination) == 0) return;
    it = held_.try_emplace(destination).first;
  }
  if (it->second.size() >= kHeldPerDestination) {
    Dropped(destination);
    return;
  }
  it->second.push_back(Held{std::vector<std::uint8_t>(packet, packet + length), now});
  ++heldCount_;
}

void LoopbackRouter::RetryHeld(Clock::time_point now) {
  // The last of the offers a packet gets, 100 ms apart.
  const auto giveUp = kRetryPause * (kDeliveryTries - 1);
  for (auto it = held_.begin(); it != held_.end();) {
    std::deque<Held>& q = it->second;
    while (!q.empty()) {
      Held& h = q.front();
      if (host_.RouteToClient(h.Packet.data(), std::uint32_t(h.Packet.size()), it->first) != 0) {
        if (now - h.FirstOffer < giveUp) break;
        Dropped(it->first);
      }
      q.pop_front();
      --heldCount_;
    }
    it = q.empty() ? held_.erase(it) : std::next(it);
  }
}

void LoopbackRouter::Dropped(VornProgramIdType destination) {
  host_.LogMessage("Router: a packet for program id " + std::to_string(destination) +
                   " was dropped; the program took nothing for a second");
}
