// The socket transport's receive side, raw and through the trace
// multiplexer: whatever a TCP peer sends, in reads of any size, with the
// receive time-out, new connections and the transmit pump in between.
#include <algorithm>
#include <cstddef>
#include <deque>

#include "FuzzHost.h"
#include "SocketLumo.h"

namespace {

// A connection whose reads return what the input lets through so far and
// whose send queue takes as much as the input says.
struct Link : SocketLink {
  std::deque<std::uint8_t> in;
  std::uint64_t room = 0;
  std::uint64_t BytesAvailable() override { return in.size(); }
  std::uint64_t Read(std::uint8_t* into, std::uint64_t max) override {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(max, in.size()));
    std::copy(in.begin(), in.begin() + n, into);
    in.erase(in.begin(), in.begin() + n);
    return static_cast<std::uint64_t>(n);
  }
  std::uint64_t Write(const std::uint8_t*, std::uint64_t n) override {
    const std::uint64_t take = std::min(n, room);
    room -= take;
    return take;
  }
};

struct Signals : SocketSignals {
  void StartRxTimer() override {}
  void StopRxTimer() override {}
  void PostRxKick() override {}
  void PostTxKick() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  FuzzHost host;
  Signals signals;
  std::uint8_t counter = 0;
  SocketLumo lumo{host, signals, counter};
  SocketConfig c;
  const std::uint8_t mode = in.byte();
  c.Port = 20000;
  c.Multiplexer = mode & 1;
  c.IgnoreChecksum = mode & 2;
  c.TraceId = in.byte();
  lumo.Configure(c);
  Link links[2];
  int current = 0;
  lumo.SetConnection(&links[current]);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 200) {  // the peer's bytes arrive, then the receive pump runs
      const auto b = in.bytes(in.upTo(64));
      links[current].in.insert(links[current].in.end(), b.begin(), b.end());
      lumo.RxPump();
    } else if (op < 215) {
      lumo.RxTimeout();
    } else if (op < 235) {
      host.queueFrom(in);
    } else if (op < 250) {
      links[current].room += in.upTo(300);
      lumo.TxPump();
    } else if (op < 253) {
      current ^= 1;
      links[current].in.clear();
      lumo.SetConnection(&links[current]);
    } else {
      lumo.SetConnection(nullptr);
      lumo.SetConnection(&links[current]);
    }
  }
  return 0;
}
