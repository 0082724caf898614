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
  parked_.clear();
  parkedSenders_.reset();
  parkedFor_.fill(0);
}

void LoopbackRouter::TxKick() {
  // The server thread routes after every commit of a client; attaching
  // routed what waited before.
}

std::uint32_t LoopbackRouter::RetryDelayMs() {
  if (!held_.Empty() || !parked_.empty()) return std::uint32_t(kRetryPause.count());
  const auto report = held_.NextReport(Clock::now());
  if (report == Clock::duration::max()) return plat::kInfinite;
  // Rounded up: woken a little early, the line would wait another pause.
  return std::uint32_t(std::chrono::ceil<std::chrono::milliseconds>(report).count());
}

void LoopbackRouter::Forward(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType source,
                             VornProgramIdType destination, Clock::time_point now) {
  // Senders parked before this one go first: a fast sender must not take
  // every place that comes free.
  if (parkedFor_[destination] == 0 && held_.HasRoom(destination)) {
    held_.Offer(put_, packet, length, destination, now);
    return;
  }
  parked_.push_back(Parked{source, destination, std::vector<std::uint8_t>(packet, packet + length)});
  parkedSenders_.set(source);
  ++parkedFor_[destination];
}

void LoopbackRouter::Unpark(Clock::time_point now) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (!held_.HasRoom(it->Destination)) {
      ++it;
      continue;
    }
    held_.Offer(put_, it->Packet.data(), std::uint32_t(it->Packet.size()), it->Destination, now);
    parkedSenders_.reset(it->Source);
    --parkedFor_[it->Destination];
    it = parked_.erase(it);
  }
}

void LoopbackRouter::Route() {
  auto now = Clock::now();
  held_.Retry(put_, now);
  Unpark(now);
  std::uint32_t length = 0;
  VornProgramIdType source = 0;
  while (host_.RouteFromClient(packet_.data(), &length, &source, parkedSenders_) == 0) {
    now = Clock::now();
    if (!pcSimulation_ || source == clientPid_) {
      host_.LogData(1, packet_.data(), length);
      // A packet of no bytes has no byte 0 to name its destination; it
      // goes back to its sender rather than wherever a stale byte points.
      Forward(packet_.data(), length, source, length > 0 ? packet_[0] : source, now);
    } else {
      host_.LogData(0, packet_.data(), length);
      Forward(packet_.data(), length, source, static_cast<VornProgramIdType>(clientPid_), now);
    }
  }
  held_.ReportDrops([this](const std::string& kind, const std::string& line) { host_.LogMessageOfKind(kind, line); },
                    now);
}
