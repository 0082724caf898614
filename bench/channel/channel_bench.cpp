// Channel benchmark, all figures from one run on one machine:
//   round trip of a 16-byte packet client -> server -> peer -> server ->
//   client through the loopback router (two processes), with the server's
//   awake watches as they adapt, always on and off, against a bare futex
//   ping-pong on a shared page and a Unix-domain socket echo;
//   packets per second of 16-byte and 64 KiB packets from one client process
//   into a server whose drain thread takes them with VornServer::GetPacket.
// The program starts itself again for the other side of each measurement.
// Threads: main; the channel server's own thread; the host's or the drain
// thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchIo.h"
#include "BenchShort.h"
#include "BenchTiming.h"
#include "ChannelHost.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "Futex.h"
#include "NamedObjects.h"
#include "QuietServerHost.h"
#include "RawIpc.h"
#include "TestNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRoundTrips = benchshort::cut(20000, 600);
const int kWarmUp = benchshort::cut(2000, 60);
constexpr std::uint32_t kSmall = 16;
constexpr std::uint8_t kBenchId = 0x10, kPeerId = 0x21, kFloodId = 0x30;

using qhbench::Stats;
using qhbench::summarise;
using qhbench::usSince;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "channel_bench: %s\n", what);
  std::exit(1);
}

// ---- Helper roles (run in the started copies of this program) ------------

// Sends one packet; the helpers have no deadline of their own, the bench
// ends them.
bool sendWaiting(VornClientType* c, const VornLumoMessageType* m, std::uint32_t size) {
  return qhtest::sendPacket(c, *m, size, qhtest::kForever) == VORN_ERROR_SUCCESS;
}

VornClientType* connectOrDie(const char* server, VornProgramIdType id) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* c = VornConnectLocal(&err, server, id);
  if (!c) die(VornGetErrorString(err));
  rawipc::sayReady();
  return c;
}

// Echoes every packet back to the bench's client.
int roleEcho(const char* server) {
  VornClientType* c = connectOrDie(server, kPeerId);
  auto* dataIn = static_cast<plat::Event*>(c->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(c->DlFreeSpaceEvent);
  plat::Event* waits[] = {dataIn, freeSpace};
  auto m = std::make_unique<VornLumoMessageType>();
  for (;;) {
    dataIn->reset();
    std::uint32_t size = 0;
    VornErrorType e;
    while ((e = VornGetPacketFromServer(c, m.get(), &size)) == VORN_ERROR_SUCCESS) {
      m->ProgramId = kBenchId;
      if (!sendWaiting(c, m.get(), size)) return 2;
    }
    if (e != VORN_ERROR_NO_DATA) return 2;
    freeSpace->reset();
    VornSendPendingPacketsToServer(c);
    if (plat::waitAny(waits, plat::kInfinite) < 0) return 2;
  }
}

// Sends `count` packets of `size` bytes as fast as the channel takes them,
// then keeps handing over what is pending until it is stopped.
int roleFlood(const char* server, std::uint32_t size, std::uint32_t count) {
  VornClientType* c = connectOrDie(server, kFloodId);
  auto m = std::make_unique<VornLumoMessageType>();
  std::memset(m.get(), 0x5A, sizeof *m);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(&m->Message.Data[0], &i, sizeof i);
    if (!sendWaiting(c, m.get(), size)) return 2;
  }
  auto* freeSpace = static_cast<plat::Event*>(c->DlFreeSpaceEvent);
  for (;;) {
    freeSpace->reset();
    VornSendPendingPacketsToServer(c);
    freeSpace->wait(plat::kInfinite);
  }
}

int roleSocket() {
  rawipc::sayReady();
  char buf[kSmall];
  while (benchio::readAll(3, buf, sizeof buf))
    if (!benchio::writeAll(3, buf, sizeof buf)) return 2;
  return 0;
}

// ---- Measurements ----------------------------------------------------------

rawipc::Helper startHelper(std::vector<std::string> args, int fdAs3 = -1) {
  rawipc::Helper h = rawipc::spawnSelf(std::move(args), fdAs3);
  if (h.pid <= 0) die("helper did not start");
  return h;
}

Stats benchFutex() {
  rawipc::SharedPage page = rawipc::makeSharedPage();
  if (!page.words) die("shared page");
  rawipc::Helper h = startHelper({"--futex"}, page.fd);
  std::atomic_ref<std::uint32_t> word(page.words[0]);
  std::vector<double> us;
  for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    word.store(1);
    rawipc::futexWake(page.words);
    std::uint32_t v;
    while ((v = word.load()) != 2) rawipc::futexWait(page.words, v);
    if (i >= kWarmUp) us.push_back(usSince(t0));
  }
  word.store(3);
  rawipc::futexWake(page.words);
  h.wait();
  rawipc::closeFd(page.fd);
  return summarise(us);
}

Stats benchSocket() {
  int fds[2];
  if (!rawipc::socketPair(fds)) die("socketpair");
  rawipc::Helper h = startHelper({"--socket"}, fds[1]);
  rawipc::closeFd(fds[1]);
  char buf[kSmall] = {};
  std::vector<double> us;
  for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    if (!benchio::writeAll(fds[0], buf, sizeof buf) || !benchio::readAll(fds[0], buf, sizeof buf)) die("socket echo");
    if (i >= kWarmUp) us.push_back(usSince(t0));
  }
  rawipc::closeFd(fds[0]);
  h.wait();
  return summarise(us);
}

// One server with its echo peer and the bench's client.
class RoundTripRig {
 public:
  RoundTripRig(const std::string& server, SpinMode spin) {
    host_.Server().SetSpinMode(spin);
    if (host_.Start(server) != 0) die("server start");
    VornErrorType err;
    client_ = VornConnectLocal(&err, server.c_str(), kBenchId);
    if (!client_) die(VornGetErrorString(err));
    peer_ = startHelper({"--echo", server});
    std::memset(out_.get(), 0, sizeof *out_);
    out_->ProgramId = kPeerId;
  }
  ~RoundTripRig() {
    peer_.stop();
    VornDisconnect(client_);
    host_.Stop();
  }
  // `n` round trips; their times are kept from `keep` on.
  void Run(int n, int keep, std::vector<double>& us) {
    auto* dataIn = static_cast<plat::Event*>(client_->UlDataInEvent);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      if (!sendWaiting(client_, out_.get(), kSmall)) die("send");
      std::uint32_t size = 0;
      for (;;) {
        dataIn->reset();
        if (VornGetPacketFromServer(client_, in_.get(), &size) == VORN_ERROR_SUCCESS) break;
        if (dataIn->wait(10000) != plat::WaitResult::Signalled) die("echo lost");
      }
      if (i >= keep) us.push_back(usSince(t0));
    }
  }

 private:
  ChannelHost host_;
  VornClientType* client_ = nullptr;
  rawipc::Helper peer_;
  std::unique_ptr<VornLumoMessageType> out_ = std::make_unique<VornLumoMessageType>(),
                                       in_ = std::make_unique<VornLumoMessageType>();
};

// The server's awake watches as they adapt, always on, and off: the three
// take turns in short rounds, so a load that comes and goes meets each
// alike.
struct SpinStats {
  Stats adaptive, always, off;
};

SpinStats benchChannelRoundTrip(const std::string& server) {
  constexpr int kRounds = 20;
  constexpr SpinMode modes[] = {SpinMode::Adaptive, SpinMode::Always, SpinMode::Off};
  std::vector<std::unique_ptr<RoundTripRig>> rigs;
  std::vector<double> us[3];
  for (int m = 0; m < 3; ++m) {
    rigs.push_back(std::make_unique<RoundTripRig>(server + "m" + std::to_string(m), modes[m]));
    rigs.back()->Run(kWarmUp, kWarmUp, us[m]);
  }
  for (int r = 0; r < kRounds; ++r)
    for (int m = 0; m < 3; ++m) rigs[m]->Run(kRoundTrips / kRounds, 0, us[m]);
  return {summarise(us[0]), summarise(us[1]), summarise(us[2])};
}

// A host with no routing: a drain thread, woken by the server thread's
// transmit kick, takes every packet with GetPacket.
class DrainHost : public qhtest::QuietServerHost {
 public:
  DrainHost() : server_(*this) {}
  ~DrainHost() override { Finish(); }

  int Start(const std::string& name, std::uint64_t expect) {
    expect_ = expect;
    const int r = server_.Start(name);
    if (r == 0) thread_ = std::thread([this] { Drain(); });
    return r;
  }
  // Waits until every expected packet was taken; seconds between the first
  // and the last.
  double WaitDone(std::uint64_t* bytes) {
    done_.wait(false);
    *bytes = bytes_;
    return std::chrono::duration<double>(last_ - first_).count();
  }
  void Finish() {
    quit_ = true;
    PostTxKick();
    if (thread_.joinable()) thread_.join();
    server_.Stop();
  }

  void PostTxKick() override {
    kick_ = true;
    kick_.notify_one();
  }

 private:
  void Drain() {
    std::vector<std::uint8_t> buf(VORN_MAX_DOWNLINK_PACKET);
    std::uint64_t n = 0;
    while (!quit_) {
      kick_.wait(false);
      kick_ = false;  // before draining: a kick during the drain runs it again
      std::uint32_t len;
      VornProgramIdType from;
      while (server_.GetPacket(buf.data(), &len, &from) == 0) {
        if (n == 0) first_ = Clock::now();
        bytes_ += len;
        if (++n == expect_) {
          last_ = Clock::now();
          done_ = true;
          done_.notify_all();
        }
      }
    }
  }

  VornServer server_;
  std::thread thread_;
  std::atomic<bool> kick_{false}, quit_{false}, done_{false};
  std::uint64_t expect_ = 0, bytes_ = 0;
  Clock::time_point first_, last_;
};

double benchThroughput(const std::string& server, std::uint32_t size, std::uint32_t count) {
  DrainHost host;
  if (host.Start(server, count) != 0) die("server start");
  rawipc::Helper flood = startHelper({"--flood", server, std::to_string(size), std::to_string(count)});
  std::uint64_t bytes = 0;
  const double s = host.WaitDone(&bytes);
  flood.stop();
  host.Finish();
  if (bytes != std::uint64_t(size) * count) die("throughput: bytes lost");
  // The first packet starts the clock, so count - 1 intervals were timed.
  return (count - 1) / s;
}

void print(const char* what, const Stats& s) {
  std::printf("  %-42s median %7.2f us   mean %7.2f us   p99 %7.2f us\n", what, s.medianUs, s.meanUs, s.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    const std::string role = argv[1];
    if (role == "--echo" && argc == 3) return roleEcho(argv[2]);
    if (role == "--flood" && argc == 5)
      return roleFlood(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])),
                       static_cast<std::uint32_t>(std::atoi(argv[4])));
    if (role == "--futex") return rawipc::futexPongRole();
    if (role == "--socket") return roleSocket();
    if (role != "--round-trip" || argc != 2) {
      std::fprintf(stderr, "usage: %s [--round-trip]   (the other arguments are its helper roles)\n", argv[0]);
      return 1;
    }
  }
  const bool roundTripOnly = argc == 2;
  qhtest::TestNamespace ns{"bench"};
  const std::string server = "ChanBench" + std::to_string(getpid());
  std::printf("channel_bench: %u CPUs, %d round trips of %u bytes after %d warm-up\n",
              std::thread::hardware_concurrency(), kRoundTrips, kSmall, kWarmUp);
  std::printf("futex multi-wait: %s\n", plat::futex::waitvUsable() ? "futex_waitv" : "polling");
  std::fflush(stdout);

  const Stats futex = benchFutex();
  const Stats sock = benchSocket();
  // On a busy machine the server as it runs must not lose to the server
  // that never watches awake.
  const SpinStats spin = benchChannelRoundTrip(server);
  const Stats& chan = spin.adaptive;
  std::printf("\nRound trip (two processes):\n");
  print("(a) channel, via server loopback router", chan);
  print("    the same, watching awake always", spin.always);
  print("    the same, never watching awake", spin.off);
  print("(b) bare futex ping-pong, shared page", futex);
  print("(c) Unix-domain socket echo", sock);
  std::printf("  ratio (a)/(b) %.2f    ratio (a)/(c) %.2f    (medians)\n",
              chan.medianUs / futex.medianUs, chan.medianUs / sock.medianUs);
  std::fflush(stdout);
  if (roundTripOnly) return 0;

  std::printf("\nThroughput, one client process into the server (drain thread, GetPacket):\n");
  const double small = benchThroughput(server + "s", kSmall, benchshort::cut(4000000u, 40000u));
  std::printf("  %-10s %12.0f packets/s  %8.1f MB/s\n", "16 B", small,
              small * kSmall / 1e6);
  std::fflush(stdout);
  const double big = benchThroughput(server + "b", 65536, benchshort::cut(30000u, 300u));
  std::printf("  %-10s %12.0f packets/s  %8.1f MB/s\n", "64 KiB", big, big * 65536 / 1e6);
  return 0;
}
