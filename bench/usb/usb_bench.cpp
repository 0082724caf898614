// Round trip and packets/s of a client's packets through Quayhold and the
// target: over the UART (pseudo-terminal, no flow control) and over each
// USB driver library's simulated device, in one run on one server.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchServer.h"
#include "BenchShort.h"
#include "ChildProcess.h"
#include "ClientWait.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "TestNamespace.h"
#include "UsbSimWire.h"

namespace {

using Clock = std::chrono::steady_clock;
using qhtest::ChildProcess;

// Cut under QH_BENCH_SHORT: 2000 round trips and 20000 streamed packets, or 100 and 500.
const int kRoundTrips = benchshort::cut(2000, 100);
const int kStreamPackets = benchshort::cut(20000, 500);
constexpr int kWindow = 32;  // packets under way at once in the stream
constexpr std::uint32_t kSize = 16;

// Waits up to 30 s for one reply. Each receive is bounded to 50 ms, so packets still pending are
// pushed to the server between tries. Any error other than no-data returns false at once.
bool answer(VornClientType* c, VornLumoMessageType& m) {
  const auto deadline = qhtest::after(std::chrono::seconds(30));
  std::uint32_t got = 0;
  while (Clock::now() < deadline) {
    VornSendPendingPacketsToServer(c);
    const VornErrorType e =
        qhtest::receivePacket(c, m, got, std::min(deadline, qhtest::after(std::chrono::milliseconds(50))));
    if (e == VORN_ERROR_SUCCESS) return true;
    if (e != VORN_ERROR_NO_DATA) return false;
  }
  return false;
}

// Addresses the packet with 0x81, the same id main connects with. If the send is refused, it
// pushes pending packets and retries, with no limit.
void send(VornClientType* c, std::uint16_t primitive) {
  VornLumoMessageType m{};
  m.ProgramId = 0x81;
  m.Message.Message = primitive;
  while (VornSendPacketToServer(c, &m, kSize) != VORN_ERROR_SUCCESS) VornSendPendingPacketsToServer(c);
}

// Runs 100 untimed trips, then kRoundTrips timed ones sorted for median and p99; p99 is index
// size*99/100, which is 1980 of 2000. Then it streams with a bounded window.
bool measure(VornClientType* c, const char* label) {
  auto m = std::make_unique<VornLumoMessageType>();
  for (int i = 0; i < 100; ++i) {  // warm up
    send(c, 1);
    if (!answer(c, *m)) return false;
  }
  std::vector<double> us;
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    send(c, 1);
    if (!answer(c, *m)) return false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  const auto t0 = Clock::now();
  int sent = 0, received = 0;
  while (received < kStreamPackets) {
    // Refills the window until sent minus received reaches 32. For example, with 10 received and
    // 42 sent, nothing more is sent until the next answer.
    while (sent < kStreamPackets && sent - received < kWindow) {
      send(c, 2);
      ++sent;
    }
    if (!answer(c, *m)) return false;
    ++received;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Packets/s is kStreamPackets over the stream time, so 20000 packets in 2 s gives 10000.
  std::printf("%-10s round trip median %7.1f us  p99 %7.1f us   stream %9.0f packets/s (%u-byte packets)\n", label,
              us[us.size() / 2], us[us.size() * 99 / 100], kStreamPackets / s, kSize);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  // Ignoring SIGPIPE makes a write to a closed pipe or socket return an error instead of ending
  // the bench.
  signal(SIGPIPE, SIG_IGN);
  ServerEnvironment env;
  qhtest::TestNamespace ns("usbbench");
  ScratchDir dir;
  const std::string socket = dir.path() + "/bus.sock";
  ChildProcess bus({USB_TARGET_BIN, "--socket", socket});
  ChildProcess uart({UART_TARGET_BIN, "--com-dir", dir.path(), "--port", "9", "--flow", "none"});
  // Each simulator must print a line starting with READY before the bench goes on.
  if (bus.readLine().rfind("READY", 0) != 0 || uart.readLine().rfind("READY", 0) != 0) {
    std::fprintf(stderr, "usb_bench: the simulators did not start\n");
    return 1;
  }
  // The simulator's reply line is read and discarded.
  bus.writeLine("plug 1 1209 4c55 0 0 0 Qvx 200");
  bus.readLine();
  // Both variables are set before the server starts, so the server inherits them.
  setenv(USB_SIM_ENV, socket.c_str(), 1);
  setenv("QUAYHOLD_COM_DIR", dir.path().c_str(), 1);
  const std::string name = "QhUsbBench" + std::to_string(getpid());
  ChildProcess server({QUAYHOLD_BIN, "-i", "-n" + name}, qhbench::serverOptions(dir.path()));
  if (!qhtest::waitUntil([&] { return qhtest::serverReady(name); })) {
    std::fprintf(stderr, "usb_bench: Quayhold did not start%s\n", qhbench::serverSaid(dir.path()).c_str());
    return 1;
  }
  VornErrorType e;
  VornClientType* c = VornConnectLocal(&e, name.c_str(), 0x81);
  if (!c) return 1;
  struct Path {
    const char* label;
    VornTlIdType id;
  } paths[] = {{"UART", VORN_TL_UART}, {"Kestrel", VORN_TL_USB_KESTREL}, {"Halyard", VORN_TL_USB_HALYARD}};
  int failures = 0;
  for (const Path& p : paths) {
    VornTlParametersType params{};
    params.UartCfg.Port = 9;
    params.UartCfg.BaudRate = 115200;
    // measure runs only if the transport switch succeeded. A failure on one path is counted and
    // the loop moves on to the next.
    if (VornSetTransportLayer(c, p.id, &params) != VORN_ERROR_SUCCESS || !measure(c, p.label)) {
      std::fprintf(stderr, "usb_bench: %s failed\n", p.label);
      ++failures;
    }
  }
  VornDisconnect(c);
  return failures ? 1 : 0;
}
