// Lumo over UART: the receive and transmit state machines that the COM port
// driver's threads run. Packet-based flow control (each frame waits for
// LUMO_PACKET_CFM and is resent on time-out), single-wire mode (the own
// transmission is read back and checked), and window-based flow control
// through UartWindow.
//
// Pure: the waits (confirm, echo pause) and kicks go through UartSignals, so
// tests answer them at once and drive every path with byte tables.
//
// Threads: RxStateMachine/RxStopped on the receive thread, TxStateMachine/
// TxStopped on the transmit thread, Configure and BeginClose on the owner's
// thread while both threads are stopped (Configure) or about to be
// (BeginClose).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ComPort.h"
#include "LumoFrame.h"
#include "Transport.h"
#include "UartWindow.h"

class UartSignals {
 public:
  virtual ~UartSignals() = default;
  virtual void KickTx() = 0;
  // Packet-based flow control: the confirm hand-over from the receive
  // thread to the transmit thread.
  virtual void ClearConfirm() = 0;
  virtual void SignalConfirm() = 0;
  // True when the confirm came (or the transport is closing) within `ms`.
  virtual bool WaitConfirm(std::uint32_t ms) = 0;
  // Single-wire: the pause in which the echo of a written frame comes back.
  virtual void EchoPause() = 0;
};

class UartLumo : public plat::ComPortConsumer {
 public:
  static constexpr int kEchoRetries = 5;

  enum class TxState { Idle, Ready, Sent };

  struct Config {
    bool PacketBased = false;
    std::uint32_t RetransmitTimeout = 1000;
    std::uint32_t RetransmitCount = 0;
    bool SingleWire = false;
    bool WindowBased = false;
  };

  // `window` is used while the configuration has window-based flow control.
  // `frameCounter` numbers the frames without window-based flow control; it
  // lives as long as the program so the numbering runs on across opens.
  UartLumo(TransportHost& host, UartSignals& signals, UartWindow* window, std::atomic<std::uint8_t>& frameCounter);

  // Before each open.
  void Configure(const Config& config);
  // Close has begun: the transmit side takes no further client packet.
  void BeginClose() { closing_ = true; }

  std::uint8_t* RxStateMachine(std::uint8_t* buffer, int count, int* length) override;
  const std::uint8_t* TxStateMachine(int* length) override;
  void RxStopped() override;
  void TxStopped() override;

  TxState txState() const { return txState_.load(); }

 private:
  UartWindow* Window() const { return config_.WindowBased ? window_ : nullptr; }
  void HandleFrame();
  bool TakeClientPacket(std::uint32_t* length);

  TransportHost& host_;
  UartSignals& signals_;
  UartWindow* window_;
  std::atomic<std::uint8_t>& frameCounter_;
  Config config_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> restartPosted_{false};

  // Receive side.
  lumo::FrameReceiver receiver_;

  // Transmit side.
  lumo::FrameBuffer frame_;
  std::atomic<TxState> txState_{TxState::Idle};
  std::uint32_t retransmissions_ = 0;
  int echoRetries_ = 0;
  std::atomic<bool> echoSeen_{false};
  // The frame last handed to the writer, as far as the receiver compares it
  // for the single-wire echo; the transmit thread may be building the next
  // frame in frame_ meanwhile.
  std::mutex lastSentLock_;
  std::vector<std::uint8_t> lastSent_;
};
