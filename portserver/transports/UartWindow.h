// Window-based flow control of the UART link: link set-up and response,
// numbered information frames (N(S), N(R) modulo 8), acknowledge, reject, at
// most 3 unacknowledged frames, and a 1,000 ms retransmission timer that
// goes back to the oldest unacknowledged frame.
//
// Control byte: 0 N(S) P N(R) information; 0x80+P+N(R) acknowledge; 0x90+N(R)
// reject; 0xA0+N(R) acknowledge only; 0xB0-0xBF ignored; 0xC8 link set-up;
// 0xC0 link response.
//
// Pure: no I/O and no clock of its own. The timer is a deadline the owner
// watches (TimerDeadline) and fires (TimerTick); time comes from an
// injected clock, so tests drive every path without waiting.
//
// Threads: Rx and BadFrame on the receive thread, Tx on the transmit thread,
// Open, Close and TimerTick on any thread; one lock guards all state. The
// hooks are called with that lock held, except ToClient.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumoFrame.h"
#include "VornTypes.h"

class UartWindow {
 public:
  static constexpr std::int64_t kTimerMs = 1000;
  static constexpr std::uint32_t kWindow = 3;

  enum class Link { Off, SetUp, Up };

  struct Hooks {
    std::function<void()> KickTx;        // wake the transmit thread
    std::function<void()> TimerChanged;  // the deadline was set or cleared
    std::function<int(std::uint8_t*, std::uint32_t*, VornProgramIdType*)> FromClient;
    std::function<int(const std::uint8_t*, std::uint32_t, VornProgramIdType)> ToClient;
    std::function<void(const std::string&)> Log;
  };
  using Clock = std::function<std::int64_t()>;  // monotonic milliseconds

  UartWindow(Hooks hooks, Clock clock);

  // UART open: empty window, link being set up. Close: timer off, saved
  // frames freed, link off.
  void Open();
  void Close();

  // Transmit thread, whenever no frame is ready: builds the next frame into
  // `out` and answers true, or answers false (nothing to send now).
  bool Tx(lumo::FrameBuffer& out);
  // Receive thread: a frame with a good checksum. `packet` stays valid for
  // the call.
  void Rx(std::uint8_t control, const std::uint8_t* packet, std::uint32_t length);
  // Receive thread: a frame with a bad checksum.
  void BadFrame();
  // Fires the time-out when the timer runs and its deadline has come.
  void TimerTick();
  // When the running timer is due, or nothing.
  std::optional<std::int64_t> TimerDeadline() const;

  // Inspection.
  Link LinkState() const;
  std::uint8_t Vs() const;
  std::uint8_t Va() const;
  std::uint8_t Vr() const;
  bool TimerRunning() const;
  unsigned Outstanding() const;

 private:
  void ResetLocked();
  void AckLocked(std::uint8_t nr);
  void StartTimerLocked();
  void StopTimerLocked();
  // Takes the next client packet that fits a frame; false when none.
  bool TakeClientPacketLocked(std::uint8_t* into, std::uint32_t* length);

  Hooks hooks_;
  Clock clock_;
  mutable std::mutex lock_;
  Link link_ = Link::Off;
  std::uint8_t vs_ = 0, va_ = 0, vr_ = 0;
  // Next sequence number never sent yet. V(S) falls back to V(A) on a go
  // back, so only this bounds what the target may acknowledge: the frames
  // V(A) .. sent_ - 1 are the saved, unacknowledged ones.
  std::uint8_t sent_ = 0;
  bool responsePending_ = false, rejectPending_ = false, ackPending_ = false, goBack_ = false;
  std::array<std::optional<std::vector<std::uint8_t>>, 8> saved_;
  bool timerRunning_ = false;
  std::int64_t timerDeadline_ = 0;
};
