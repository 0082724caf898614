// The UART receive side with each flow control: bytes from the line in
// reads of any size the driver may complete (short reads, read errors),
// with the transmit side run in between so that acknowledges, rejects and
// confirms meet frames in flight.
#include <atomic>
#include <utility>

#include "FuzzHost.h"
#include "UartLumo.h"
#include "UartWindow.h"

namespace {

class Signals : public UartSignals {
 public:
  void KickTx() override {}
  void ClearConfirm() override { confirmed = false; }
  void SignalConfirm() override { confirmed = true; }
  bool WaitConfirm(std::uint32_t) override { return std::exchange(confirmed, false); }
  void EchoPause() override {}
  bool confirmed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FuzzHost host;
  Signals signals;
  std::atomic<std::uint8_t> counter{0};
  std::int64_t now = 0;
  UartWindow window{windowHooks(host), [&] { return now; }};
  UartLumo lumo{host, signals, &window, counter};
  UartLumo::Config c;
  const std::uint8_t mode = in.byte();
  c.PacketBased = mode & 1;
  c.SingleWire = mode & 2;
  c.WindowBased = mode & 4;
  c.RetransmitCount = mode >> 4;
  lumo.Configure(c);
  if (c.WindowBased) window.Open();

  int length = 0;
  std::uint8_t* place = lumo.RxStateMachine(nullptr, 0, &length);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 200) {
      // A read: up to what was asked, taken from the input.
      FUZZ_CHECK(place != nullptr && length > 0);
      const std::uint32_t n = std::min<std::uint32_t>(in.upTo(std::uint32_t(length)), std::uint32_t(length));
      const auto got = in.bytes(n);
      std::copy(got.begin(), got.end(), place);
      place = lumo.RxStateMachine(place, int(got.size()), &length);
    } else if (op < 210) {
      place = lumo.RxStateMachine(place, -1, &length);
    } else if (op < 240) {
      host.queueFrom(in);
    } else if (op < 250) {
      int n = 0;
      if (const std::uint8_t* f = lumo.TxStateMachine(&n)) checkFrame(f, std::uint32_t(n));
    } else if (op < 254) {
      now += 1000;
      window.TimerTick();
    } else {
      lumo.RxStopped();
      place = lumo.RxStateMachine(nullptr, 0, &length);
    }
  }
  return 0;
}
