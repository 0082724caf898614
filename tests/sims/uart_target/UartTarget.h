// A target simulator on a pseudo-terminal: it plays the device end of a
// serial line whose other end is linked as COM<n>, speaks Lumo frames with
// no flow control, packet-based flow control (confirms every frame) or
// window-based flow control (link set-up, acknowledge, reject, go back), and
// answers each packet. Faults on request: drop received frames, withhold
// confirms, corrupt sent frames, delay answers, echo the line (single wire).
//
// The frame handling here is written apart from the port server's own, so
// that a fault in one is not mirrored by the other.
//
// Threads: Start/Stop and the accessors from any one owner thread; one
// thread of its own serves the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pty.h"
#include "Watched.h"

struct UartTargetOptions {
  enum class Flow { None, Packet, Window };
  std::string ComDir;           // where COM<n> is linked
  unsigned Port = 1;
  Flow FlowControl = Flow::None;
  bool Echo = false;            // single wire: every byte the server writes comes back
  unsigned DropFirst = 0;       // ignore the first N frames received that carry a packet
  unsigned DropEvery = 0;       // then ignore every Nth of them
  unsigned NoConfirmFirst = 0;  // packet-based: withhold the confirm of the first N frames
  unsigned CorruptFirst = 0;    // spoil the checksum of the first N frames sent
  unsigned DelayMs = 0;         // pause before each answer
};

// Parses command-line options (see UsageText); false with a message.
bool ParseUartTargetOptions(const std::vector<std::string>& args, UartTargetOptions& out, std::string& error);
const char* UartTargetUsage();

class UartTarget {
 public:
  struct Stats {
    int FramesIn = 0;       // complete frames read, good or bad
    int BadChecksums = 0;
    int Dropped = 0;        // ignored on purpose
    int PacketsIn = 0;      // packets taken (information or plain frames)
    int Answers = 0;        // answer packets sent
    int Confirms = 0;       // LUMO_PACKET_CFM sent
    int LinkSetUps = 0;     // 0xC8 received
    int RejectsIn = 0;      // rejects received
    int RejectsOut = 0;     // rejects sent
    int Resent = 0;         // information frames sent again
    std::vector<std::uint8_t> Controls;  // Control byte of every good frame received
  };

  UartTarget() = default;
  ~UartTarget() { Stop(); }

  bool Start(const UartTargetOptions& options);
  void Stop();
  const std::string& LinkPath() const { return pty_.LinkPath(); }
  void Unlink() { pty_.Unlink(); }

  Stats Snapshot() { return stats_.Snapshot(); }
  bool WaitUntil(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds limit) {
    return stats_.WaitUntil(pred, limit);
  }

 private:
  void Loop();
  void OnBytes(const std::uint8_t* bytes, int n);
  void OnFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet);
  void OnWindowFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet);
  void SendFrame(std::uint8_t control, const std::vector<std::uint8_t>& packet);
  void SendInfo(std::uint8_t ns, const std::vector<std::uint8_t>& packet);
  void PumpWindow();
  void AckUpTo(std::uint8_t nr);
  std::vector<std::uint8_t> AnswerTo(const std::vector<std::uint8_t>& packet);
  template <class F>
  void Update(F f) {
    stats_.Update(f);
  }

  UartTargetOptions options_;
  plat::PtyPair pty_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  qhtest::Watched<Stats> stats_;

  // Line thread only.
  std::vector<std::uint8_t> in_;
  std::uint8_t counter_ = 0;  // control of plain frames
  unsigned received_ = 0;
  unsigned sent_ = 0;
  // Window state of the target side.
  std::uint8_t vs_ = 0, va_ = 0, vr_ = 0;
  bool rejectSent_ = false;
  std::deque<std::pair<std::uint8_t, std::vector<std::uint8_t>>> unacked_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::chrono::steady_clock::time_point lastInfo_;
};
