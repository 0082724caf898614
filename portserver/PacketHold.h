// Packets that a destination could not take yet, held per destination in
// order instead of waiting for it: the thread that delivers goes on serving
// everyone else. Held packets are offered again when asked (room came free,
// a timer, the next packet for the same destination); one still refused
// `giveUp` after its first offer is dropped. Drops are counted and reported
// as one line per destination, so a stream to a program that takes nothing
// costs a line a report, not a line a packet.
//
// Threads: one owner thread calls everything; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "VornTypes.h"

class PacketHold {
 public:
  using Clock = std::chrono::steady_clock;
  // What a put did: placed; refused for now (hold it); refused for good
  // (no such program: dropped without a line, as before any hold).
  enum class Put { Placed, Full, Refused };
  using PutFn = std::function<Put(const std::uint8_t*, std::uint32_t, VornProgramIdType)>;
  // Held packets per destination; further ones are dropped at once.
  static constexpr std::size_t kHeldPerDestination = 64;

  // `who` starts the drop line ("Router", "Transport").
  PacketHold(std::string who, Clock::duration giveUp) : who_(std::move(who)), giveUp_(giveUp) {}

  // Delivers the packet, or holds it behind the destination's held ones
  // (which are offered first). True when it was placed now.
  bool Offer(const PutFn& put, const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
             Clock::time_point now);
  // Offers every held packet again, in order per destination.
  void Retry(const PutFn& put, Clock::time_point now);
  // One line per destination that lost packets since the last report.
  void ReportDrops(const std::function<void(const std::string&)>& log);

  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  void Clear();

 private:
  struct Held {
    std::vector<std::uint8_t> Packet;
    Clock::time_point FirstOffer;
  };
  // Offers the destination's held packets; true when none is left.
  bool RetryOne(const PutFn& put, VornProgramIdType destination, std::deque<Held>& q, Clock::time_point now);

  const std::string who_;
  const Clock::duration giveUp_;
  std::map<VornProgramIdType, std::deque<Held>> held_;
  std::map<VornProgramIdType, std::uint64_t> dropped_;
  std::size_t count_ = 0;
};
