// The HID transport's frame receiver fed as the reader feeds it: the frame
// bytes of one input report at a time (the report id byte skipped), for a
// report length the input chooses, with a device change (a reset of the
// receive state) now and then. Every frame it hands on is whole and within
// the accepted lengths.
#include "FuzzInput.h"
#include "HidLumo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::size_t reportLength = 2 + in.byte();  // id byte plus 1 to 256 frame bytes
  hidlumo::Receiver rx;
  const auto onFrame = [](const std::uint8_t* frame, std::uint32_t n) {
    FUZZ_CHECK(n >= hidlumo::kHeaderSize);
    FUZZ_CHECK(frame[0] == hidlumo::kSync);
    const std::uint32_t length = (std::uint32_t(frame[1]) << 8) | frame[2];
    FUZZ_CHECK(length >= 1 && length <= hidlumo::kMaxLength);
    FUZZ_CHECK(n == length + 3);
  };
  while (!in.empty()) {
    if (in.byte() == 0xFF) {
      rx.Reset();
      continue;
    }
    // A short last report is padded with zeros, as the device layer pads.
    auto report = in.bytes(reportLength - 1);
    report.resize(reportLength - 1, 0);
    rx.Feed(report.data(), report.size(), onFrame);
  }
  return 0;
}
