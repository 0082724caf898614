// The USB transports' frame parser on one transfer's bytes: the frames it
// finds lie back to back from the start, each within the transfer and as
// long as its Length says, and their count is the one it answers.
#include "FuzzInput.h"
#include "UsbFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const std::uint8_t* next = data;
  int seen = 0;
  const int frames = usbframe::Parse(data, std::uint32_t(size), [&](const std::uint8_t* frame, std::uint32_t n) {
    FUZZ_CHECK(frame == next);
    FUZZ_CHECK(n >= usbframe::kHeaderSize);
    FUZZ_CHECK(frame + n <= data + size);
    const std::uint32_t length = (std::uint32_t(frame[1]) << 8) | frame[2];
    FUZZ_CHECK(length >= 1 && n == length + 3);
    next = frame + n;
    ++seen;
  });
  FUZZ_CHECK(frames == seen);
  // What is left could not start another frame.
  const std::size_t left = std::size_t(data + size - next);
  if (left >= usbframe::kHeaderSize) {
    const std::uint32_t length = (std::uint32_t(next[1]) << 8) | next[2];
    FUZZ_CHECK(length == 0 || length + 3 > left);
  }
  return 0;
}
