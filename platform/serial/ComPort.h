// COM port driver on termios: one serial port, opened exclusively by port
// number, with a receive thread that hands its consumer exactly what it asks
// for (read from the port a burst at a time)
// and a transmit thread that writes whatever frame its consumer hands it.
// The driver knows nothing of frames.
//
// Threads: Open, Close and the line helpers on one owning thread (the port
// server's main thread); KickTx/KickRx from any thread. The consumer's Rx*
// calls run on the receive thread only, its Tx* calls on the transmit thread
// only. Close breaks into the I/O under way, wakes and joins both threads
// before it releases anything they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "NamedObjects.h"

namespace plat {

// Path of COM port `n`: $QUAYHOLD_COM_DIR/COM<n> when that variable is set,
// else /dev/COM<n> when it exists (a udev link), else /dev/ttyS<n-1>.
std::string ComPortPath(unsigned n);
// Directory that holds the COM<n> names: $QUAYHOLD_COM_DIR, else /dev.
std::string ComPortDir();

// Line options. Parity: 0 none, 1 odd, 2 even, 3 mark. StopBits: 2 gives two,
// anything else one. Cts: output stops while CTS is low. Rts: 0 driven by the
// driver (handshake), 1 toggle mode, 2 held high, 3 held low.
struct ComPortOptions {
  unsigned Parity = 0;
  unsigned StopBits = 1;
  bool Cts = false;
  unsigned Rts = 2;
};

class ComPortConsumer {
 public:
  virtual ~ComPortConsumer() = default;
  // Receive thread. `buffer` was just filled with `count` bytes (-1 after a
  // read error, 0 and nullptr before the first read). Answers where the next
  // read goes and sets *length to its size; nullptr makes the thread wait
  // for KickRx.
  virtual std::uint8_t* RxStateMachine(std::uint8_t* buffer, int count, int* length) = 0;
  // Transmit thread. On entry *length holds the result of the previous
  // write (its length, or -1 when it failed or came out short; 0 at first).
  // Answers the next frame and sets *length, or answers nullptr with 0 and
  // the thread waits for KickTx.
  virtual const std::uint8_t* TxStateMachine(int* length) = 0;
  // Last calls of each thread, after the port was closed: reset.
  virtual void RxStopped() {}
  virtual void TxStopped() {}
};

class ComPort {
 public:
  enum : int { kOpened = 0, kBusy = 1, kFailed = 4 };

  explicit ComPort(ComPortConsumer& consumer) : consumer_(consumer) {}
  ~ComPort() { Close(); }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // 0 opened with both threads running; 1 the port exists but another
  // opener holds it; 4 any other failure (nothing stays open). `options`
  // may be null: no parity, one stop bit, no CTS, RTS and DTR high.
  int Open(unsigned port, std::uint32_t baud, const ComPortOptions* options);
  // Why the last Open failed, as "<device path>: <the system's reason>"
  // ("Permission denied", "Device or resource busy", ...); empty after one
  // that succeeded.
  const std::string& OpenFailure() const { return openFailure_; }
  // Harmless when nothing is open. Returns after both threads ended.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  void KickTx();
  void KickRx();
  // Line helpers; nothing when closed. False when the device refused
  // (a pseudo-terminal has no modem lines).
  bool SetRts(bool on);
  bool SetDtr(bool on);
  bool SetBreak(bool on);

  // Read and write time-outs for `bytes` bytes at `baud`: a fixed 2,000 ms
  // plus (9,600 / baud + 1) ms per byte.
  static std::uint32_t TotalTimeoutMs(std::uint32_t baud, std::uint32_t bytes);
  static constexpr std::uint32_t kReadIntervalMs = 1000;

  // What a read or write that Close broke into ends with: never handed to
  // the consumer, since the close is no device error.
  static constexpr int kAborted = -2;
  // What the receive thread's last read ended with (a count, -1, or
  // kAborted); 0 before the first. For tests: the consumer never sees an
  // aborted read, so this is the only place it shows.
  int LastReadResult() const { return lastRead_; }

 private:
  void RxThread();
  void TxThread();
  // Reads exactly `n` bytes unless the time-outs run out first: the count
  // read, or -1 on a device error; kAborted when Close asks.
  int ReadExact(std::uint8_t* buffer, int n);
  // Writes all `n` bytes within the write time-out: n, or -1; kAborted when
  // Close asks (what was not yet sent is discarded).
  int WriteAll(const std::uint8_t* data, int n);
  // Sleeps up to `ms`, waking early when Close asks.
  void PauseUnlessStopping(std::uint32_t ms);

  // Open's failure paths: closes `fd`, records why, answers `result`.
  int Refuse(int& fd, int result, const std::string& why);

  ComPortConsumer& consumer_;
  std::string openFailure_;
  int fd_ = -1;
  int stopFd_ = -1;  // eventfd: readable once Close has begun
  std::uint32_t baud_ = 0;
  bool rtsToggle_ = false;  // kept across opens without options, like the line settings
  std::atomic<bool> stopping_{false};
  std::atomic<int> lastRead_{0};
  // Read-ahead: what one read brought beyond the bytes asked for. Receive
  // thread only.
  static constexpr std::size_t kReadAhead = 4096;
  std::vector<std::uint8_t> ahead_;
  std::size_t aheadPos_ = 0, aheadEnd_ = 0;
  Event rxKick_, txKick_;
  std::thread rxThread_, txThread_;
};

}  // namespace plat
