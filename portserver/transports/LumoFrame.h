// The Lumo frame on the serial line and the socket:
//   Sync 0x10 | Length (2, big-endian) | Control | Packet (Length - 1) | Checksum
// Length counts Control and Packet; Checksum is their sum modulo 256.
// A pure encoder and a pure receive state machine: no I/O, so tests drive
// them with byte tables.
//
// Threads: one owner per object (the transmit thread owns a FrameBuffer,
// the receive thread a FrameReceiver); InFrame() may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {

inline constexpr std::uint8_t kSync = 0x10;
inline constexpr std::uint32_t kHeaderSize = 4;           // Sync, Length, Control
inline constexpr std::uint32_t kMaxRxLength = 1024;       // Length accepted on receipt
inline constexpr std::uint32_t kMaxTxPacket = 0xFFFF - 1; // what the 16-bit Length can carry
inline constexpr std::uint32_t kClientPacketRoom = 65536; // what a client may hand over
inline constexpr std::uint16_t kPacketCfm = 0xF0F5;       // LUMO_PACKET_CFM
inline constexpr std::uint32_t kRxLogLimit = 1024;        // bytes of a frame that go to the data log

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t n);

// True when the packet's primitive (bytes 2-3, little-endian) is LUMO_PACKET_CFM.
bool IsPacketCfm(const std::uint8_t* packet, std::uint32_t length);

// Takes the next client packet that a frame can carry: `fromClient` is the
// bridge's LumoFromClient (buffer with room for kClientPacketRoom, length,
// source; 0 taken). Empty packets carry nothing and are skipped; one the
// 16-bit Length field cannot carry is dropped with a message to `log`
// naming `transport`, since a wrapped Length would send a different,
// shorter frame. False, with *length 0, when no client has a packet: a
// skipped packet's length never reaches a frame built without one.
template <class FromClient, class Log>
bool TakeFramablePacket(FromClient&& fromClient, Log&& log, const char* transport, std::uint8_t* into,
                        std::uint32_t* length) {
  std::uint8_t source = 0;
  std::uint32_t taken = 0;
  *length = 0;
  while (fromClient(into, &taken, &source) == 0) {
    if (taken == 0) continue;
    if (taken > kMaxTxPacket) {
      log(std::string(transport) + ": packet of " + std::to_string(taken) + " bytes from program id " +
          std::to_string(source) + " is too long for a frame and was dropped");
      continue;
    }
    *length = taken;
    return true;
  }
  return false;
}

// One transmit frame: header, room for the largest client packet, checksum.
class FrameBuffer {
 public:
  FrameBuffer() : bytes_(kHeaderSize + kClientPacketRoom + 1) {}
  // Where the packet goes before Build.
  std::uint8_t* Packet() { return bytes_.data() + kHeaderSize; }
  const std::uint8_t* Packet() const { return bytes_.data() + kHeaderSize; }
  // Fills in Sync, Length, Control and Checksum around the packet already in
  // place. packetLength must not exceed kMaxTxPacket.
  void Build(std::uint32_t packetLength, std::uint8_t control);
  const std::uint8_t* Data() const { return bytes_.data(); }
  std::uint32_t Size() const { return size_; }
  std::uint8_t Control() const { return bytes_[3]; }
  std::uint32_t PacketLength() const { return size_ ? size_ - kHeaderSize - 1 : 0; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t size_ = 0;
};

// The receive state machine: says where the next read goes and how long it
// is, and assembles one frame at a time. Bytes of a rejected Length field or
// a short read are dropped, not rescanned for Sync.
class FrameReceiver {
 public:
  enum class State { Hunting, Length, Body };

  // `buffer` is the place last handed out (nullptr before the first read),
  // `count` the bytes read into it (-1 after a read error). Answers the place
  // of the next read and sets *length. *complete is set when the call
  // finished a frame: it stays readable through the accessors below until
  // the next call.
  std::uint8_t* Step(const std::uint8_t* buffer, int count, int* length, bool* complete);
  void Reset();

  State state() const { return state_; }
  // A Sync byte was read and its frame is not finished (single-wire: the
  // line is busy).
  bool InFrame() const { return inFrame_.load(std::memory_order_relaxed); }

  // The last complete frame.
  const std::uint8_t* Frame() const { return bytes_.data(); }
  std::uint32_t FrameSize() const { return lengthField_ + kHeaderSize; }
  std::uint32_t LengthField() const { return lengthField_; }
  std::uint8_t Control() const { return bytes_[3]; }
  const std::uint8_t* Packet() const { return bytes_.data() + kHeaderSize; }
  std::uint32_t PacketLength() const { return lengthField_ - 1; }
  bool ChecksumOk() const;

 private:
  std::uint8_t* Hunt(int* length);

  std::array<std::uint8_t, 3 + kMaxRxLength + 1> bytes_{};
  State state_ = State::Hunting;
  int asked_ = 1;  // size of the read last handed out
  std::uint32_t lengthField_ = 0;
  std::atomic<bool> inFrame_{false};
};

}  // namespace lumo
