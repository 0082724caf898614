// Threads: see PacketHold.h.
#include "PacketHold.h"

#include <algorithm>

PacketHold::PacketHold(std::string who, Clock::duration giveUp, Absent absent, Clock::duration offerPause)
    : who_(std::move(who)),
      giveUp_(giveUp),
      absent_(absent),
      offerPause_(offerPause),
      queues_(256),
      dropped_(256) {
  spare_.reserve(kHeldPerDestination);
}

void PacketHold::Dropped(VornProgramIdType destination, std::uint64_t Drops::*cause, std::uint64_t n) {
  dropped_[destination].*cause += n;
  dropRecords_.set(destination);
}

bool PacketHold::Offer(const PutFn& put, const std::uint8_t* packet, std::uint32_t length,
                       VornProgramIdType destination, Clock::time_point now) {
  Queue* q = queues_[destination].get();
  // Packets for one destination keep their order: none passes a held one.
  if (!holding_.test(destination) || RetryOne(put, destination, *q, now)) {
    const Put r = put(packet, length, destination);
    if (r == Put::Placed) return true;
    if (r == Put::Refused && absent_ == Absent::Silent) return false;
    if (!q) {
      queues_[destination] = std::make_unique<Queue>();
      q = queues_[destination].get();
    }
    // An empty queue starts its time now; so does a program found absent
    // (it gets its whole time once it connects).
    if (q->Size == 0 || r == Put::Refused) q->Progress = now;
    q->LastOffer = now;
    SetAbsent(*q, r == Put::Refused);
  }
  if (q->Size >= kHeldPerDestination || (q->NoProgram && absentBytes_ + length > kAbsentBytes)) {
    Dropped(destination, q->NoProgram ? &Drops::Absent : &Drops::Full);
    return false;
  }
  Hold(*q, packet, length, now);
  holding_.set(destination);
  return false;
}

void PacketHold::SetAbsent(Queue& q, bool absent) {
  if (q.NoProgram == absent) return;
  q.NoProgram = absent;
  if (absent) absentBytes_ += q.Bytes;
  else absentBytes_ -= q.Bytes;
}

void PacketHold::Hold(Queue& q, const std::uint8_t* packet, std::uint32_t length, Clock::time_point now) {
  const std::size_t at = (q.Head + q.Size) % kHeldPerDestination;
  std::vector<std::uint8_t>& slot = q.Packets[at];
  if (slot.capacity() == 0 && !spare_.empty()) {
    slot = std::move(spare_.back());
    spare_.pop_back();
  }
  // Within the buffer's capacity: no allocation once buffers went round.
  slot.assign(packet, packet + length);
  q.Since[at] = now;
  ++q.Size;
  q.Bytes += length;
  if (q.NoProgram) absentBytes_ += length;
  ++count_;
}

void PacketHold::PopFront(Queue& q) {
  std::vector<std::uint8_t>& slot = q.Front();
  q.Bytes -= slot.size();
  if (q.NoProgram) absentBytes_ -= slot.size();
  if (spare_.size() < kHeldPerDestination) {
    slot.clear();
    spare_.push_back(std::move(slot));
  }
  // A slot keeps nothing: its buffer went to the spares, or is given back
  // when there are spares enough.
  std::vector<std::uint8_t>().swap(slot);
  q.Head = (q.Head + 1) % kHeldPerDestination;
  --q.Size;
  --count_;
}

bool PacketHold::RetryOne(const PutFn& put, VornProgramIdType destination, Queue& q, Clock::time_point now) {
  while (q.Size > 0) {
    // Each packet waits its own time from its first offer; those behind it
    // came later, so none of them is due before it.
    const bool due = now - q.Since[q.Head] >= giveUp_;
    if (q.NoProgram && !due && now - q.LastOffer < offerPause_) return false;
    const std::vector<std::uint8_t>& p = q.Front();
    const Put r = put(p.data(), std::uint32_t(p.size()), destination);
    q.LastOffer = now;
    if (r == Put::Full) {
      SetAbsent(q, false);
      if (now - q.Progress < giveUp_) return false;
      // Nothing taken for the whole time: whatever waits goes.
      Dropped(destination, &Drops::Stalled, q.Size);
      while (q.Size > 0) PopFront(q);
      break;
    }
    if (r == Put::Placed) {
      q.Progress = now;
      SetAbsent(q, false);
    } else if (absent_ == Absent::Awaited) {
      SetAbsent(q, true);
      q.Progress = now;
      if (!due) return false;
      Dropped(destination, &Drops::Absent);
    }
    PopFront(q);
  }
  SetAbsent(q, false);
  holding_.reset(destination);
  return true;
}

void PacketHold::Retry(const PutFn& put, Clock::time_point now) {
  if (holding_.none()) return;
  for (int id = 0; id < 256; ++id)
    if (holding_.test(id)) RetryOne(put, VornProgramIdType(id), *queues_[id], now);
}

bool PacketHold::HasRoom(VornProgramIdType destination) const {
  // A packet for an id nobody holds never waits for room: it is held or
  // dropped.
  if (!holding_.test(destination)) return true;
  const Queue& q = *queues_[destination];
  return q.NoProgram || q.Size < kHeldPerDestination;
}

void PacketHold::ReportDrops(const std::function<void(const std::string& kind, const std::string& line)>& log,
                             Clock::time_point now) {
  if (dropRecords_.none()) return;
  for (int id = 0; id < 256; ++id) {
    if (!dropRecords_.test(id)) continue;
    Drops& d = dropped_[id];
    const bool paused = d.Logged && now - d.LastLine < kLinePause;
    if (d.Count() == 0) {
      // Nothing to say: the record only keeps the pause of its last line.
      if (!paused) {
        d = Drops{};
        dropRecords_.reset(id);
      }
      continue;
    }
    if (paused) continue;
    const std::uint64_t n = d.Count();
    const std::string ids = std::to_string(id);
    std::string why;
    const auto cause = [&why](const std::string& text) { why.append(why.empty() ? "" : ", and ").append(text); };
    if (d.Absent) cause("no program has that id");
    if (d.Full) cause(std::to_string(kHeldPerDestination) + " packets were waiting for the program already");
    if (d.Stalled) cause("the program took nothing for a second");
    // Each destination is a kind of its own for the message throttle, so
    // one program's drops never hide another's.
    log(who_ + " drops for " + ids, who_ + (n == 1 ? ": a packet for program id " + ids + " was dropped"
                                                   : ": " + std::to_string(n) + " packets for program id " + ids +
                                                         " were dropped") +
                                        "; " + why);
    d = Drops{0, 0, 0, true, now};
  }
}

PacketHold::Clock::duration PacketHold::NextReport(Clock::time_point now) const {
  Clock::duration next = Clock::duration::max();
  if (dropRecords_.none()) return next;
  for (int id = 0; id < 256; ++id) {
    if (!dropRecords_.test(id)) continue;
    const Drops& d = dropped_[id];
    if (d.Count() == 0) continue;
    if (!d.Logged) return Clock::duration::zero();
    next = std::min(next, std::max(Clock::duration::zero(), d.LastLine + kLinePause - now));
  }
  return next;
}

void PacketHold::Clear() {
  for (int id = 0; id < 256; ++id) {
    if (!holding_.test(id)) continue;
    while (queues_[id]->Size > 0) PopFront(*queues_[id]);
    SetAbsent(*queues_[id], false);
  }
  holding_.reset();
  std::fill(dropped_.begin(), dropped_.end(), Drops{});
  dropRecords_.reset();
}
