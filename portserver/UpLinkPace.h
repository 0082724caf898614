// How many packets the server may gather in a program's up-link buffer while
// the program still reads the other one, so that a program that reads
// steadily gives a buffer back well within the second after which packets
// held for it are dropped: from the start at up to some 50 ms a packet (a
// buffer of kUnknownPace), once its first such buffer showed its pace at up
// to some 300 ms (a buffer of kLeast). The server sees a reader only by
// the buffers it gives back: a buffer of n packets given back t after it was
// committed shows the reader needs at most t / (n - 1) a packet (it takes a
// packet out before working on it, so it worked on n - 1 of them at least
// in that time, and a give-back seen late only makes it look slower). Until
// a program has shown its pace it gets small buffers while it is busy; one
// that reads fast is then batched up to whole buffers, as before.
//
// Threads: one owner, under the channel server's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class UpLinkPace {
 public:
  using Clock = std::chrono::steady_clock;
  // What a buffer may take a reader to get through.
  static constexpr auto kBufferTime = std::chrono::milliseconds(250);
  // Packets a buffer gathers for a reader whose pace is not known yet.
  static constexpr std::uint32_t kUnknownPace = 16;
  // Never fewer: a buffer of one packet shows nothing of the pace, so a
  // reader held to one would stay there.
  static constexpr std::uint32_t kLeast = 2;
  static constexpr std::uint32_t kNoLimit = UINT32_MAX;

  // Whether a buffer of `packets` can show the reader's pace: the times
  // below are asked for those alone (a packet at a time, a clock read each
  // way would be a cost of every packet).
  static bool Shows(std::uint32_t packets) { return packets >= 2; }
  // A buffer of `packets` was committed to the reader at `now` (any time
  // where it cannot show the pace).
  void Committed(std::uint32_t packets, Clock::time_point now);
  // Whether the oldest committed buffer can show the pace.
  bool OldestShows() const { return size_ > 0 && Shows(sent_[head_].Packets); }
  // The reader gave back its oldest committed buffer; seen at `now` (any
  // time where it cannot show the pace).
  void GivenBack(Clock::time_point now);
  // Buffers committed and not yet seen given back (0 to 2).
  std::uint32_t Outstanding() const { return size_; }
  // Packets the buffer being filled may gather while the reader is busy.
  std::uint32_t Limit() const { return limit_; }

 private:
  struct Sent {
    std::uint32_t Packets;
    Clock::time_point At;
  };
  std::array<Sent, 2> sent_{};
  std::uint32_t head_ = 0, size_ = 0;
  std::uint32_t limit_ = kUnknownPace;
};
