// Lumo frames over USB: the serial frame without its checksum byte,
//   Sync 0x10 | Length (2, big-endian) | Control | Packet (Length - 1)
// several of them back to back in one transfer. Pure: tests drive both
// halves with byte tables.
// Threads: no state.
#pragma once

#include <cstdint>
#include <functional>

namespace usbframe {

inline constexpr std::uint32_t kHeaderSize = 4;

// Writes Sync, Length and Control in front of the n packet bytes already at
// frame + 4; answers the frame's size, n + 4.
std::uint32_t Build(std::uint8_t* frame, std::uint32_t n, std::uint8_t control);

// Calls onFrame(frame, frameSize) for each frame in the buffer, in order. A
// remainder shorter than 4 bytes, a Length of 0 or a frame that runs past
// the end stops the parsing (the rest is dropped). Answers the frames found.
int Parse(const std::uint8_t* buffer, std::uint32_t size,
          const std::function<void(const std::uint8_t* frame, std::uint32_t frameSize)>& onFrame);

}  // namespace usbframe
