// Threads: see PacketHold.h.
#include "PacketHold.h"

bool PacketHold::Offer(const PutFn& put, const std::uint8_t* packet, std::uint32_t length,
                       VornProgramIdType destination, Clock::time_point now) {
  auto it = held_.find(destination);
  // Packets for one destination keep their order: none passes a held one.
  if (it == held_.end() || RetryOne(put, destination, it->second, now)) {
    const Put r = put(packet, length, destination);
    if (r == Put::Placed) return true;
    if (r == Put::Refused) return false;
    it = held_.try_emplace(destination).first;
  }
  if (it->second.size() >= kHeldPerDestination) {
    ++dropped_[destination];
    return false;
  }
  it->second.push_back(Held{std::vector<std::uint8_t>(packet, packet + length), now});
  ++count_;
  return false;
}

bool PacketHold::RetryOne(const PutFn& put, VornProgramIdType destination, std::deque<Held>& q,
                          Clock::time_point now) {
  while (!q.empty()) {
    Held& h = q.front();
    const Put r = put(h.Packet.data(), std::uint32_t(h.Packet.size()), destination);
    if (r == Put::Full) {
      if (now - h.FirstOffer < giveUp_) return false;
      ++dropped_[destination];
    }
    q.pop_front();
    --count_;
  }
  return true;
}

void PacketHold::Retry(const PutFn& put, Clock::time_point now) {
  for (auto it = held_.begin(); it != held_.end();)
    it = RetryOne(put, it->first, it->second, now) ? held_.erase(it) : std::next(it);
}

void PacketHold::ReportDrops(const std::function<void(const std::string&)>& log) {
  for (const auto& [destination, n] : dropped_) {
    const std::string id = std::to_string(destination);
    log(who_ + (n == 1 ? ": a packet for program id " + id + " was dropped"
                       : ": " + std::to_string(n) + " packets for program id " + id + " were dropped") +
        "; the program took nothing for a second");
  }
  dropped_.clear();
}

void PacketHold::Clear() {
  held_.clear();
  dropped_.clear();
  count_ = 0;
}
