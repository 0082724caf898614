// What every peer of the scaling bench does with the tokens, whichever way
// they travel (the port server's loopback routing or a Unix-socket mesh):
// a peer keeps its own tokens under way to the next peer, sends back every
// token of another peer that reaches it, and times each of its own tokens
// from leaving until it is back. The bench steers the peers with lines on
// their standard input: "go", "measure", "stop", "quit".
// Threads: the owning thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "LatencyHistogram.h"

namespace scalebench {

// One 16-byte packet. Byte 0 is the program id the loopback routing reads
// as the destination; the mesh carries it unread, so both move the same
// bytes.
#pragma pack(push, 1)
struct Token {
  std::uint8_t destination;
  std::uint8_t origin;  // the program id (mesh: index) of the peer that times it
  std::uint8_t back;    // 0 on its way out, 1 on its way home
  std::uint8_t spare;
  std::uint64_t sentNs;  // steady clock, by the origin
  std::uint32_t spare2;
};
#pragma pack(pop)
static_assert(sizeof(Token) == 16);

enum class Phase : int { Waiting, WarmUp, Measuring, Stopping, Quit };

// The phase a control line asks for; Waiting for none.
inline Phase PhaseOf(const std::string& line) {
  if (line == "go") return Phase::WarmUp;
  if (line == "measure") return Phase::Measuring;
  if (line == "stop") return Phase::Stopping;
  if (line == "quit") return Phase::Quit;
  return Phase::Waiting;
}

inline std::uint64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TokenBook {
 public:
  enum class Action { SendBack, SendOnward, Keep };

  TokenBook(int window, std::uint8_t self) : window_(window), self_(self) {}

  void SetPhase(Phase p) { phase_ = p; }
  Phase phase() const { return phase_; }

  // The window of tokens to start with.
  int Window() const { return window_; }
  Token Fresh() {
    ++underWay_;
    return Token{0, self_, 0, 0, NowNs(), 0};
  }

  // A token that arrived, changed into what goes out in return: another's
  // turned back to its origin, or one of ours, home, sent out again (until
  // the bench asked to stop).
  Action Arrived(Token& t) {
    const bool measuring = phase_ == Phase::Measuring;
    if (measuring) ++packets_;
    if (!t.back) {
      t.back = 1;
      return Action::SendBack;
    }
    --underWay_;
    const std::uint64_t now = NowNs();
    if (measuring) times_.Add(double(now - t.sentNs) / 1000.0);
    if (phase_ >= Phase::Stopping) return Action::Keep;
    ++underWay_;
    t.back = 0;
    t.sentNs = now;
    return Action::SendOnward;
  }

  // Stopping and every own token home: nothing of ours is under way, so
  // the peer may report (and must still send back others' tokens).
  bool Drained() const { return phase_ >= Phase::Stopping && underWay_ == 0; }

  // "DONE <packets received while measuring> <histogram>".
  std::string Report() const { return "DONE " + std::to_string(packets_) + " " + times_.Format(); }

 private:
  const int window_;
  const std::uint8_t self_;
  Phase phase_ = Phase::Waiting;
  int underWay_ = 0;
  std::uint64_t packets_ = 0;
  LatencyHistogram times_;
};

}  // namespace scalebench
