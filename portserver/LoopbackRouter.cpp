// Threads: see LoopbackRouter.h.
#include "LoopbackRouter.h"

LoopbackRouter::LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid, Now now)
    : host_(host),
      pcSimulation_(pcSimulation),
      clientPid_(clientPid),
      now_(std::move(now)),
      put_([this](const std::uint8_t* p, std::uint32_t n, VornProgramIdType to) {
        bool noRoom = false;
        if (host_.RouteToClient(p, n, to, &noRoom) == 0) return PacketHold::Put::Placed;
        return noRoom ? PacketHold::Put::Full : PacketHold::Put::Refused;
      }) {
  parked_.reserve(256);
}

int LoopbackRouter::Open() {
  if (onServerThread_) return kOpened;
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
  const auto report = held_.NextReport(now_());
  if (report == Clock::duration::max()) return plat::kInfinite;
  // Rounded up: woken a little early, the line would wait another pause.
  return std::uint32_t(std::chrono::ceil<std::chrono::milliseconds>(report).count());
}

VornProgramIdType LoopbackRouter::DestinationOf(const VornPeekedPacket& p) const {
  if (pcSimulation_ && p.ProgramId != clientPid_) return static_cast<VornProgramIdType>(clientPid_);
  // A packet of no bytes has no byte 0 to name its destination; it goes
  // back to its sender rather than wherever a stale byte points.
  return p.Length > 0 ? p.Packet[0] : p.ProgramId;
}

void LoopbackRouter::Pass(const VornPeekedPacket& p, VornProgramIdType destination, Clock::time_point now) {
  host_.LogData(!pcSimulation_ || p.ProgramId == clientPid_ ? 1 : 0, p.Packet, p.Length);
  // Both records once, whatever the offers give: a held packet offered
  // again, or one dropped later, is still one packet in the log.
  host_.RouteLogTaken(p);
  held_.Offer(put_, p.Packet, p.Length, destination, now);
  host_.RouteTake(p);
}

void LoopbackRouter::Unpark(Clock::time_point now) {
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (!held_.HasRoom(it->Destination)) {
      ++it;
      continue;
    }
    const Parked w = *it;
    it = parked_.erase(it);
    parkedSenders_.reset(w.Source);
    --parkedFor_[w.Destination];
    // Gone meanwhile, the sender took its packet with it.
    VornPeekedPacket p;
    if (host_.RoutePeekOf(w.Source, &p) == 0) Pass(p, DestinationOf(p), now);
  }
}

void LoopbackRouter::Route() {
  auto now = now_();
  held_.Retry(put_, now);
  Unpark(now);
  VornPeekedPacket p;
  while (host_.RoutePeek(&p, parkedSenders_) == 0) {
    now = now_();
    const VornProgramIdType destination = DestinationOf(p);
    // Senders parked before this one go first: a fast sender must not take
    // every place that comes free.
    if (parkedFor_[destination] == 0 && held_.HasRoom(destination)) {
      Pass(p, destination, now);
      continue;
    }
    parked_.push_back(Parked{p.ProgramId, destination});
    parkedSenders_.set(p.ProgramId);
    ++parkedFor_[destination];
  }
  held_.ReportDrops([this](const std::string& kind, const std::string& line) { host_.LogMessageOfKind(kind, line); },
                    now);
}
