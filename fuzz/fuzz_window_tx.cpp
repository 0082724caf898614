// The transmit side of window-based flow control, driven by client packets
// of any size and by whatever frames the target answers: every frame it
// builds must hold together, and the window never holds more than it may.
#include "FuzzHost.h"
#include "UartWindow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FuzzHost host;
  std::int64_t now = 0;
  UartWindow w{windowHooks(host), [&] { return now; }};
  lumo::FrameBuffer f;
  w.Open();
  while (!in.empty()) {
    switch (in.byte() % 8) {
      case 0:
      case 1:
        host.queueFrom(in);
        break;
      case 2:
      case 3:
        if (w.Tx(f)) {
          checkFrame(f.Data(), f.Size());
          // Only information frames carry a packet.
          if ((f.Control() & 0x80) != 0) FUZZ_CHECK(f.PacketLength() == 0);
        }
        break;
      case 4: {
        const std::uint8_t control = in.byte();
        const auto packet = in.bytes(in.upTo(16));
        w.Rx(control, packet.data(), std::uint32_t(packet.size()));
        break;
      }
      case 5:
        w.BadFrame();
        break;
      case 6:
        now += in.upTo(1500);
        w.TimerTick();
        break;
      default:
        if (in.byte() % 4 == 0) {
          w.Close();
          w.Open();
        }
        break;
    }
    FUZZ_CHECK(w.Outstanding() <= UartWindow::kWindow);
  }
  return 0;
}
