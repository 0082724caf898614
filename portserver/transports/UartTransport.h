// The UART transport: Lumo frames over a COM port, as one Transport of the
// port server. It owns the COM port driver, the framing and flow-control
// state machines, and the window-based flow control's retransmission timer
// (a thread of its own that sleeps until the window's deadline).
//
// Threads: Open and Close on the main thread, TxKick from any thread
// (Transport's rule);
// the driver's two threads run the state machines; the timer thread fires
// the window's time-out.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "ComPort.h"
#include "NamedObjects.h"
#include "Transport.h"
#include "UartLumo.h"
#include "UartSettings.h"
#include "UartWindow.h"

class UartTransport : public Transport, private UartSignals {
 public:
  // `settings` is the port server's own record: Open reads it and adjusts
  // it in place (single-wire forces CTS off and RTS low; the retransmission
  // time-out is at least 10 ms), and the adjusted values stay.
  UartTransport(TransportHost& host, UartSettings& settings, std::atomic<std::uint8_t>& frameCounter);
  // The same over the client channel's record, as the port server keeps
  // its UART settings; the adjustments are written back into it.
  UartTransport(TransportHost& host, VornUartCfgType& cfg, std::atomic<std::uint8_t>& frameCounter);
  ~UartTransport() override;

  int Open() override;
  // "UART COM<n>: <device path>: <reason>" after a failed Open.
  std::string OpenFailure() const override { return failure_; }
  void Close() override;
  void TxKick() override;
  void TxTimerTick() override;

  bool IsOpen() const { return port_.IsOpen(); }
  // The port number of the open port, 0 while closed.
  unsigned OpenPort() const { return openPort_; }
  // Tests: the window state (window-based flow control only).
  const UartWindow& Window() const { return window_; }

 private:
  // UartSignals
  void KickTx() override;
  void ClearConfirm() override;
  void SignalConfirm() override;
  bool WaitConfirm(std::uint32_t ms) override;
  void EchoPause() override;

  void TimerThread();
  static std::int64_t NowMs();

  UartTransport(TransportHost& host, VornUartCfgType* cfg, std::atomic<std::uint8_t>& frameCounter);
  // Loads the settings at Open and stores the adjustments made there.
  UartSettings LoadSettings() const;
  void StoreAdjusted(const UartSettings& s);

  TransportHost& host_;
  UartSettings* settings_ = nullptr;  // one of these two is the record
  VornUartCfgType* cfg_ = nullptr;
  UartWindow window_;
  UartLumo lumo_;
  plat::ComPort port_;
  bool windowBased_ = false;
  unsigned openPort_ = 0;
  std::string failure_;  // why the last Open failed; main thread
  // The confirm kick: unnamed, so that no other program can confirm frames.
  plat::Event confirm_;
  // Wakes a single-wire echo pause early when the transport closes.
  plat::Event closing_;
  plat::Event timerChanged_;
  std::atomic<bool> timerStop_{false};
  std::thread timer_;
};

// The factory the transport-layer manager calls for VORN_TL_UART. The frame
// counter behind it runs for the life of the program.
std::unique_ptr<Transport> MakeUartTransport(TransportHost& host, UartSettings& settings);
std::unique_ptr<Transport> MakeUartTransport(TransportHost& host, VornUartCfgType& cfg);
