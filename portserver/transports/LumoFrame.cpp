// Threads: see LumoFrame.h.
#include "LumoFrame.h"

namespace lumo {

std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t sum = 0;
  // Wraps modulo 256 through the uint8_t cast: 0xFF plus 0x02 gives 0x01.
  for (std::size_t i = 0; i < n; ++i) sum = std::uint8_t(sum + bytes[i]);
  return sum;
}

bool IsPacketCfm(const std::uint8_t* packet, std::uint32_t length) {
  // Bytes 0xF5 then 0xF0 at offsets 2 and 3 give 0xF0F5; shorter packets never match.
  return length >= 4 && (packet[2] | (packet[3] << 8)) == kPacketCfm;
}

void FrameBuffer::Build(std::uint32_t packetLength, std::uint8_t control) {
  // Length adds the Control byte: a 3-byte packet gives Length 4, Checksum at index 7 and Size 8.
  const std::uint32_t length = packetLength + 1;
  bytes_[0] = kSync;
  bytes_[1] = std::uint8_t(length >> 8);
  bytes_[2] = std::uint8_t(length);
  bytes_[3] = control;
  bytes_[3 + length] = Checksum(bytes_.data() + 3, length);
  size_ = length + kHeaderSize;
}

std::uint8_t* FrameReceiver::Hunt(int* length) {
  // Every restart clears InFrame and asks for one byte into index 0, where the Sync check looks.
  inFrame_.store(false, std::memory_order_relaxed);
  state_ = State::Hunting;
  *length = asked_ = 1;
  return bytes_.data();
}

void FrameReceiver::Reset() {
  int unused = 0;
  Hunt(&unused);
}

std::uint8_t* FrameReceiver::Step(const std::uint8_t* buffer, int count, int* length, bool* complete) {
  *complete = false;
  const int asked = asked_;
  switch (state_) {
    case State::Hunting:
      if (buffer && count == 1 && asked == 1 && bytes_[0] == kSync) {
        inFrame_.store(true, std::memory_order_relaxed);
        state_ = State::Length;
        *length = asked_ = 2;
        return bytes_.data() + 1;
      }
      break;
    case State::Length:
      if (buffer && count == 2 && asked == 2) {
        const std::uint32_t l = (std::uint32_t(bytes_[1]) << 8) | bytes_[2];
        // Length 0 has no Control byte; above kMaxRxLength the body would overrun bytes_.
        if (l >= 1 && l <= kMaxRxLength) {
          lengthField_ = l;
          state_ = State::Body;
          *length = asked_ = int(l + 1);
          return bytes_.data() + 3;
        }
      }
      break;
    case State::Body:
      // A finished frame also falls through to Hunt, which leaves its bytes in place for the
      // accessors.
      if (buffer && count == int(lengthField_ + 1) && asked == count) *complete = true;
      break;
  }
  return Hunt(length);
}

bool FrameReceiver::ChecksumOk() const {
  return Checksum(bytes_.data() + 3, lengthField_) == bytes_[3 + lengthField_];
}

}  // namespace lumo
