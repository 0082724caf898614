// Packets that a destination could not take yet, held per destination in
// order instead of waiting for it: the thread that delivers goes on serving
// everyone else. Held packets are offered again when asked (room came free,
// a timer, the next packet for the same destination). A destination that
// took nothing for `giveUp` while packets waited for it loses them all; one
// that takes packets steadily loses none. A program takes by giving an
// up-link buffer back, after which the next offer places a packet; the
// channel server hands a busy program buffers sized to its pace (paced
// puts), so one that reads steadily gives one back well within `giveUp`.
// Beyond the bounded number per destination a packet is dropped at once; a
// caller that can make its sender wait asks HasRoom first and never comes
// to that.
//
// A packet for a program id that no program holds is, for the router, held
// the same way for `giveUp` from its own arrival, so a program that
// connects a moment later still gets it (in order, behind nothing but older
// packets for it), and then dropped. Such a destination is offered its
// front packet once every `offerPause` (and when that packet's time is up),
// not at every retry: busy traffic elsewhere asks for retries far more
// often, and each offer is a look into the channel server. Since such ids are
// many and cost their senders nothing, what they hold together is bounded
// too (kAbsentBytes); beyond it, or beyond the number per destination, such
// a packet is dropped at once, never parked: a flood for an id nobody holds
// neither grows memory nor pushes its sender back.
//
// Drops are counted and reported as at most one line per destination a
// second, with the count since its last line and the cause, so a stream to a
// program that takes nothing costs a line a second, not a line a packet.
//
// Holding costs no allocation once running: the packet buffers are kept and
// used again (a stream of 64 KiB packets through the hold would otherwise
// take and give back memory, and fault its pages in, for every packet), and
// the queues are fixed rings per destination.
//
// Threads: one owner thread calls everything; no locks.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VornTypes.h"

class PacketHold {
 public:
  using Clock = std::chrono::steady_clock;
  // What a put did: placed; refused for now (hold it); refused because no
  // program has that id.
  enum class Put { Placed, Full, Refused };
  using PutFn = std::function<Put(const std::uint8_t*, std::uint32_t, VornProgramIdType)>;
  // Held packets per destination; further ones are dropped at once.
  static constexpr std::size_t kHeldPerDestination = 64;
  // Bytes held for all ids that no program holds, together: 256 packets of
  // the largest size, far more than programs send while a peer connects.
  static constexpr std::size_t kAbsentBytes = std::size_t(256) * 65536;
  // The least time between two drop lines for one destination.
  static constexpr auto kLinePause = std::chrono::seconds(1);
  // What becomes of a packet for an id that no program holds: dropped at
  // once without a line (a target's packets, broadcasts offered to every
  // id), or held for giveUp for a program that connects late and then
  // dropped with a line (the router: a program sent it).
  enum class Absent { Silent, Awaited };

  // `who` starts the drop line ("Router", "Transport"); `offerPause` is for
  // Absent::Awaited.
  PacketHold(std::string who, Clock::duration giveUp, Absent absent = Absent::Silent,
             Clock::duration offerPause = {});

  // Delivers the packet, or holds it behind the destination's held ones
  // (which are offered first). True when it was placed now.
  bool Offer(const PutFn& put, const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
             Clock::time_point now);
  // Offers every held packet again, in order per destination.
  void Retry(const PutFn& put, Clock::time_point now);
  // Whether an Offer for the destination can be held if it must; true also
  // for an id no program held at its last offer (held or dropped, never
  // waited for).
  bool HasRoom(VornProgramIdType destination) const;
  // The lines due: one per destination whose drops were not yet reported
  // and whose last line is at least kLinePause old.
  void ReportDrops(const std::function<void(const std::string& kind, const std::string& line)>& log,
                   Clock::time_point now);
  // How long until ReportDrops has a line to give; Clock::duration::max()
  // when no drop waits to be reported.
  Clock::duration NextReport(Clock::time_point now) const;

  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  // Bytes held for ids that no program held at their last offer.
  std::size_t AbsentBytes() const { return absentBytes_; }
  void Clear();

 private:
  // A ring of held packets; made for a destination the first time it holds
  // one and kept.
  struct Queue {
    std::array<std::vector<std::uint8_t>, kHeldPerDestination> Packets;
    std::array<Clock::time_point, kHeldPerDestination> Since;  // first offer
    std::size_t Head = 0, Size = 0;
    std::size_t Bytes = 0;
    // When the destination last took a packet, was found absent, or the
    // queue began.
    Clock::time_point Progress;
    Clock::time_point LastOffer;
    // No program had the id at the last offer.
    bool NoProgram = false;
    std::vector<std::uint8_t>& Front() { return Packets[Head]; }
  };
  struct Drops {
    std::uint64_t Stalled = 0;  // the destination took nothing for giveUp_
    std::uint64_t Full = 0;     // kHeldPerDestination already waited
    std::uint64_t Absent = 0;   // no program had the id
    bool Logged = false;
    Clock::time_point LastLine;
    std::uint64_t Count() const { return Stalled + Full + Absent; }
  };
  // Offers the destination's held packets; true when none is left.
  bool RetryOne(const PutFn& put, VornProgramIdType destination, Queue& q, Clock::time_point now);
  void Hold(Queue& q, const std::uint8_t* packet, std::uint32_t length, Clock::time_point now);
  void SetAbsent(Queue& q, bool absent);
  // The front packet leaves the ring; its buffer is kept for the next.
  void PopFront(Queue& q);
  void Dropped(VornProgramIdType destination, std::uint64_t Drops::*cause, std::uint64_t n = 1);

  const std::string who_;
  const Clock::duration giveUp_;
  const Absent absent_;
  const Clock::duration offerPause_;
  std::vector<std::unique_ptr<Queue>> queues_;  // per program id
  std::bitset<256> holding_;                    // queues with packets
  std::vector<Drops> dropped_;                  // per program id
  std::bitset<256> dropRecords_;                // drops with a record to look at
  // Buffers of packets that left, kept for the next ones held; at most as
  // many as one destination holds.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t count_ = 0;
  std::size_t absentBytes_ = 0;  // the bytes of queues marked NoProgram
};
