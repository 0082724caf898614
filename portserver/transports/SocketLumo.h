// Lumo over a TCP connection: the receive and transmit pumps and their state
// machines, raw or cut into trace-multiplexer chunks {id, length, bytes}.
// No sockets and no clock here: the connection is a SocketLink, the receive
// time-out timer and the kicks go through SocketSignals, so tests drive every
// path with byte tables and fire the timer themselves.
//
// Threads: main thread only (socket events, kicks and timers all arrive
// there); the host's bridge calls lock the channel server themselves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "LumoFrame.h"
#include "Transport.h"

// The current connection as the pumps see it.
class SocketLink {
 public:
  virtual ~SocketLink() = default;
  // Bytes that a Read would return at once.
  virtual std::uint64_t BytesAvailable() = 0;
  // Up to `max` bytes; 0 when none are there.
  virtual std::uint64_t Read(std::uint8_t* into, std::uint64_t max) = 0;
  // Up to `max` of the bytes a Read would return, left in place; 0 where
  // the connection cannot look ahead (the pumps then read byte by byte).
  virtual std::uint64_t Peek(std::uint8_t*, std::uint64_t) { return 0; }
  // Takes up to `n` bytes for sending and answers how many it took: fewer
  // (even 0) while the connection's send queue is full. A write-ready event
  // follows when there is room again.
  virtual std::uint64_t Write(const std::uint8_t* bytes, std::uint64_t n) = 0;
};

// What the pumps ask of the main thread.
class SocketSignals {
 public:
  virtual ~SocketSignals() = default;
  // The 2,000 ms receive timer: starting a running timer keeps its schedule.
  virtual void StartRxTimer() = 0;
  virtual void StopRxTimer() = 0;
  // Run the receive or transmit pump again after other main-thread work.
  virtual void PostRxKick() = 0;
  virtual void PostTxKick() = 0;
};

// The socket settings as the transport uses them, checked.
struct SocketConfig {
  static constexpr std::uint8_t kDefaultTraceId = 24;

  bool Server = false;     // listen (true) or connect
  std::string Ip;          // client: dotted IPv4 address
  std::uint16_t Port = 0;  // 1 to 65,535
  bool Multiplexer = false;
  std::uint8_t TraceId = kDefaultTraceId;
  bool IgnoreChecksum = false;
};

// A port field's number: 1 to 65,535 in decimal digits, nothing else.
bool ParseSocketPort(const std::string& text, std::uint16_t* port);
// A trace id field's number: 0 to 255 in decimal digits, nothing else.
bool ParseTraceId(const std::string& text, std::uint8_t* id);

class SocketLumo {
 public:
  static constexpr int kPumpPasses = 99;
  static constexpr std::uint32_t kMinRxLength = 4;  // Control and a packet of at least 3 bytes
  static constexpr std::uint32_t kMaxChunk = 255;
  // How far one pass looks ahead for a Sync byte (or a chunk id) in garbage.
  static constexpr std::uint32_t kHuntLookAhead = 4096;

  // Skip: the rest of a frame whose Length is too short to carry a packet.
  enum class RxState { Hunting, Length, Body, Skip };
  enum class TxState { Idle, Ready, Sent };

  // `frameCounter` numbers this transport's frames; it outlives the
  // transport so the numbering runs on across re-opens.
  SocketLumo(TransportHost& host, SocketSignals& signals, std::uint8_t& frameCounter);

  // At open: the protocol and checksum setting; the receive side and the
  // pump start afresh.
  void Configure(const SocketConfig& config);
  void SetIgnoreChecksum(bool on) { config_.IgnoreChecksum = on; }

  // The current connection, or nullptr for none. A new connection is a new
  // byte stream: the receive side starts afresh, and a frame the previous
  // connection did not take whole is dropped.
  void SetConnection(SocketLink* link);
  SocketLink* Connection() const { return link_; }

  // Reads what the connection holds into the receive state machine (at most
  // kPumpPasses reads, then a receive kick).
  void RxPump();
  // Writes client packets as frames while the connection takes them (at
  // most kPumpPasses frames, then a transmit kick). Without a connection it
  // takes them all the same and drops them.
  void TxPump();
  // The receive timer fired: a frame did not complete in time.
  void RxTimeout();

  // Tests.
  RxState rxState() const { return rxState_; }
  TxState txState() const { return txState_; }
  // Bytes of the current frame not yet taken by the connection.
  std::uint64_t PendingTxBytes() const { return outSize_ - outPos_; }

 private:
  // The receive state machine: `data` is false when there is nothing to
  // hand over (first request, after a time-out). Answers where the next
  // read goes; sets wanted_.
  std::uint32_t RxStateMachine(bool data, std::uint32_t count);
  std::uint32_t RxReset();
  void RxFrame();
  // Reads into the current request at most `limit` bytes; answers how many.
  std::uint64_t RxRead(std::uint64_t limit);
  // While hunting: takes the bytes before the next `wanted` byte (all that
  // the look-ahead saw when there is none) in one read; answers how many,
  // 0 when the next byte is that one or the link cannot look ahead.
  std::uint64_t SkipUntil(std::uint8_t wanted, std::uint64_t limit);
  void ClearPump();

  // The transmit state machine: the next frame, or nullptr.
  const lumo::FrameBuffer* TxStateMachine();
  bool TakeClientPacket(std::uint32_t* length);
  void StageFrame(const lumo::FrameBuffer& frame);

  TransportHost& host_;
  SocketSignals& signals_;
  std::uint8_t& frameCounter_;
  SocketConfig config_;
  SocketLink* link_ = nullptr;

  // Receive side: one frame, Sync to Checksum.
  std::array<std::uint8_t, 3 + lumo::kMaxRxLength + 1> rx_{};
  RxState rxState_ = RxState::Hunting;
  bool synced_ = false;
  std::uint32_t lengthField_ = 0;
  // Pump state: what the state machine wants next, where it goes, how much
  // of it is read; the multiplexer's state and the chunk's bytes left.
  std::uint32_t wanted_ = 0;
  std::uint32_t place_ = 0;
  std::uint32_t got_ = 0;
  int muxState_ = 0;
  std::uint32_t chunkLeft_ = 0;
  std::array<std::uint8_t, kHuntLookAhead> look_{};

  // Transmit side: the frame, and its bytes as they go on the wire (the
  // frame itself when raw, its chunks with the multiplexer) with how far
  // the connection has taken them.
  lumo::FrameBuffer frame_;
  TxState txState_ = TxState::Idle;
  std::vector<std::uint8_t> chunks_;
  const std::uint8_t* out_ = nullptr;
  std::uint64_t outSize_ = 0;
  std::uint64_t outPos_ = 0;
};
