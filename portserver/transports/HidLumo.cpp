// Threads: see HidLumo.h.
#include "HidLumo.h"

#include <algorithm>
#include <cstring>

namespace hidlumo {

// Length counts the Control byte plus the packet, so a 5-byte packet gives 6: frame[1] = 0,
// frame[2] = 6.
void BuildHeader(std::uint8_t* frame, std::uint32_t packetLength, std::uint8_t control) {
  const std::uint32_t length = packetLength + 1;
  frame[0] = kSync;
  frame[1] = std::uint8_t(length >> 8);
  frame[2] = std::uint8_t(length);
  frame[3] = control;
}

std::size_t ReportCount(std::size_t frameSize, std::size_t reportLength) {
  const std::size_t room = reportLength - 1;
  // Ceiling division over the room each report leaves after its id byte: a 10-byte frame in 4-byte
  // reports (room 3) needs 4.
  return (frameSize + room - 1) / room;
}

void FillReport(std::uint8_t* report, std::size_t reportLength, std::uint8_t reportId, const std::uint8_t* frame,
                std::size_t frameSize, std::size_t index) {
  const std::size_t room = reportLength - 1;
  const std::size_t from = index * room;
  // An index past the frame's end copies nothing, so the report is all zeros after its id.
  const std::size_t n = from < frameSize ? std::min(room, frameSize - from) : 0;
  report[0] = reportId;
  std::memcpy(report + 1, frame + from, n);
  std::memset(report + 1 + n, 0, room - n);
}

void Receiver::Reset() {
  state_ = State::Hunting;
  have_ = 0;
  wanted_ = 1;
}

void Receiver::Feed(const std::uint8_t* bytes, std::size_t n, const OnFrame& onFrame) {
  for (std::size_t i = 0; i < n;) {
    // Takes only what the current state still waits for; leftover bytes go round the loop to the
    // next state, and a partial state waits for the next Feed.
    const std::size_t take = std::min<std::size_t>(wanted_ - have_, n - i);
    std::memcpy(buffer_.data() + have_, bytes + i, take);
    have_ += std::uint32_t(take);
    i += take;
    if (have_ < wanted_) return;
    switch (state_) {
      case State::Hunting:
        if (buffer_[0] == kSync) {
          state_ = State::Length;
          wanted_ = 3;
        } else {
          have_ = 0;
        }
        break;
      case State::Length: {
        const std::uint32_t l = (std::uint32_t(buffer_[1]) << 8) | buffer_[2];
        if (l >= 1 && l <= kMaxLength) {
          state_ = State::Body;
          // Sync, two Length bytes, then l bytes of Control and packet; the kMaxLength check keeps
          // this within buffer_.
          wanted_ = 3 + l;
        } else {
          state_ = State::Hunting;
          have_ = 0;
          wanted_ = 1;
        }
        break;
      }
      case State::Body:
        onFrame(buffer_.data(), wanted_);
        state_ = State::Hunting;
        have_ = 0;
        wanted_ = 1;
        break;
    }
  }
}

}  // namespace hidlumo
