// Lumo frames over HID reports: the frame without a checksum,
//   Sync 0x10 | Length (2, big-endian) | Control | Packet (Length - 1)
// cut into output reports (report id byte, then frame bytes, the last
// report zero-padded), and rebuilt from the bytes of input reports.
// Threads: the receiver belongs to one thread (the HID reader); the rest
// keeps no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace hidlumo {

inline constexpr std::uint8_t kSync = 0x10;
inline constexpr std::uint32_t kHeaderSize = 4;      // Sync, Length, Control
inline constexpr std::uint32_t kMaxLength = 1024;    // Length accepted on receipt
inline constexpr std::uint32_t kMaxPacket = 0xFFFE;  // what the 16-bit Length can carry

// Writes the header before the packet already at frame + kHeaderSize.
void BuildHeader(std::uint8_t* frame, std::uint32_t packetLength, std::uint8_t control);

// Output reports a frame of `frameSize` bytes needs (reportLength >= 2).
std::size_t ReportCount(std::size_t frameSize, std::size_t reportLength);
// Fills report `index` of the frame: byte 0 the report id, then the frame's
// next reportLength - 1 bytes, zeros after the frame's end.
void FillReport(std::uint8_t* report, std::size_t reportLength, std::uint8_t reportId, const std::uint8_t* frame,
                std::size_t frameSize, std::size_t index);

class Receiver {
 public:
  // A whole frame (Sync to the packet's end) and its size.
  using OnFrame = std::function<void(const std::uint8_t* frame, std::uint32_t size)>;

  // Feeds bytes: a Sync starts a frame; a Length of 0 or above 1,024 drops
  // it and hunting goes on with the next byte (the zero padding of reports
  // is skipped this way too).
  void Feed(const std::uint8_t* bytes, std::size_t n, const OnFrame& onFrame);
  // Back to hunting; what was gathered of a frame is dropped.
  void Reset();

 private:
  enum class State { Hunting, Length, Body };
  std::array<std::uint8_t, 3 + kMaxLength> buffer_{};
  State state_ = State::Hunting;
  std::uint32_t have_ = 0;    // bytes of the current frame in the buffer
  std::uint32_t wanted_ = 1;  // total bytes the current state waits for
};

}  // namespace hidlumo
