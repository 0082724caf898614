// Threads: see UsbFrames.h.
#include "UsbFrames.h"

namespace usbframe {

// Length covers the control byte and the packet: a 10-byte packet gives Length 11 (bytes 0x00
// 0x0B) and a 14-byte frame.
std::uint32_t Build(std::uint8_t* frame, std::uint32_t n, std::uint8_t control) {
  const std::uint32_t length = n + 1;
  frame[0] = 0x10;
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length);
  frame[3] = control;
  return n + kHeaderSize;
}

int Parse(const std::uint8_t* buffer, std::uint32_t size,
          const std::function<void(const std::uint8_t*, std::uint32_t)>& onFrame) {
  int frames = 0;
  std::uint32_t at = 0;
  while (size - at >= kHeaderSize) {
    const std::uint32_t length = (std::uint32_t(buffer[at + 1]) << 8) | buffer[at + 2];
    // A frame spans Length + 3 bytes; refusing one that overruns keeps at within size, so size -
    // at cannot wrap.
    if (length == 0 || length + 3 > size - at) break;
    onFrame(buffer + at, length + 3);
    ++frames;
    at += length + 3;
  }
  return frames;
}

}  // namespace usbframe
