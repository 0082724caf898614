// Sets events on a thread of its own, for a thread that has many to set
// and better things to do: each set of an event somebody sleeps on is a
// system call that wakes a processor, several microseconds in a virtual
// machine. The waker stays awake a short while after its last work, so a
// busy server hands it work without waking it each time; adaptively, only
// while that pays (SpinGate).
// Threads: Post from one thread only (the producer); the waker's own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "NamedObjects.h"
#include "SpinGate.h"

class EventWaker {
 public:
  EventWaker() = default;
  ~EventWaker() { Stop(); }
  EventWaker(const EventWaker&) = delete;
  EventWaker& operator=(const EventWaker&) = delete;

  bool Start(SpinMode awake = SpinMode::Adaptive);
  // Sets every queued event, then ends the thread.
  void Stop();
  // Queues the events to be set; false (nothing queued) when not running
  // or without room, and the caller sets them itself.
  bool Post(plat::Event* const* events, std::size_t n);
  // Post, but only while the waker is awake anyway.
  bool PostIfAwake(plat::Event* const* events, std::size_t n) { return !sleeping_.load() && Post(events, n); }
  // Waits until everything posted so far is set. Producer only.
  void Drain();

 private:
  void Run();
  static constexpr std::size_t kSlots = 64;
  std::array<std::atomic<plat::Event*>, kSlots> ring_{};
  std::atomic<std::uint64_t> head_{0};  // next slot the producer fills
  std::atomic<std::uint64_t> tail_{0};  // next slot the waker takes
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  SpinGate gate_;  // the waker's thread only
  plat::Event kick_ = plat::Event::createUnnamed(false, false);
  std::thread thread_;
};
