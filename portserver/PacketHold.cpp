// Threads: see PacketHold.h.
#include "PacketHold.h"

#include <algorithm>

bool PacketHold::Offer(const PutFn& put, const std::uint8_t* packet, std::uint32_t length,
                       VornProgramIdType destination, Clock::time_point now) {
  auto it = held_.find(destination);
  // Packets for one destination keep their order: none passes a held one.
  if (it == held_.end() || RetryOne(put, destination, it->second, now)) {
    const Put r = put(packet, length, destination);
    if (r == Put::Placed) return true;
    if (r == Put::Refused) return false;
    it = held_.try_emplace(destination).first;
    if (it->second.Packets.empty()) it->second.Progress = now;
  }
  if (it->second.Packets.size() >= kHeldPerDestination) {
    ++dropped_[destination].Full;
    return false;
  }
  it->second.Packets.emplace_back(packet, packet + length);
  ++count_;
  return false;
}

bool PacketHold::RetryOne(const PutFn& put, VornProgramIdType destination, Queue& q, Clock::time_point now) {
  while (!q.Packets.empty()) {
    const std::vector<std::uint8_t>& p = q.Packets.front();
    const Put r = put(p.data(), std::uint32_t(p.size()), destination);
    if (r == Put::Full) {
      if (now - q.Progress < giveUp_) return false;
      // Nothing taken for the whole time: whatever waits goes.
      dropped_[destination].Stalled += q.Packets.size();
      count_ -= q.Packets.size();
      q.Packets.clear();
      return true;
    }
    if (r == Put::Placed) q.Progress = now;
    q.Packets.pop_front();
    --count_;
  }
  return true;
}

void PacketHold::Retry(const PutFn& put, Clock::time_point now) {
  for (auto it = held_.begin(); it != held_.end();)
    it = RetryOne(put, it->first, it->second, now) ? held_.erase(it) : std::next(it);
}

bool PacketHold::HasRoom(VornProgramIdType destination) const {
  const auto it = held_.find(destination);
  return it == held_.end() || it->second.Packets.size() < kHeldPerDestination;
}

void PacketHold::ReportDrops(const std::function<void(const std::string& kind, const std::string& line)>& log,
                             Clock::time_point now) {
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    Drops& d = it->second;
    const bool paused = d.Logged && now - d.LastLine < kLinePause;
    if (d.Stalled + d.Full == 0) {
      // Nothing to say: the record only keeps the pause of its last line.
      it = paused ? std::next(it) : dropped_.erase(it);
      continue;
    }
    if (!paused) {
      const std::uint64_t n = d.Stalled + d.Full;
      const std::string id = std::to_string(it->first);
      std::string why;
      if (d.Full) why = std::to_string(kHeldPerDestination) + " packets were waiting for the program already";
      if (d.Stalled) why += std::string(why.empty() ? "" : ", and ") + "the program took nothing for a second";
      // Each destination is a kind of its own for the message throttle, so
      // one program's drops never hide another's.
      log(who_ + " drops for " + id, who_ + (n == 1 ? ": a packet for program id " + id + " was dropped"
                         : ": " + std::to_string(n) + " packets for program id " + id + " were dropped") +
          "; " + why);
      d = Drops{0, 0, true, now};
    }
    ++it;
  }
}

PacketHold::Clock::duration PacketHold::NextReport(Clock::time_point now) const {
  Clock::duration next = Clock::duration::max();
  for (const auto& [destination, d] : dropped_) {
    if (d.Stalled + d.Full == 0) continue;
    if (!d.Logged) return Clock::duration::zero();
    next = std::min(next, std::max(Clock::duration::zero(), d.LastLine + kLinePause - now));
  }
  return next;
}

void PacketHold::Clear() {
  held_.clear();
  dropped_.clear();
  count_ = 0;
}
