// Socket transport benchmark, all figures from one run on one machine:
//   a 16-byte packet's round trip client -> Quayhold -> TCP socket -> peer
//   (the TCP target, which answers) -> Quayhold -> client, one packet at a
//   time and as packets per second with 64 in flight; beside them the same
//   two figures of a bare TCP echo on 127.0.0.1 of messages the size of one
//   frame, and the ratios.
// With --flood: the round trip through a peer that answers every frame,
//   without and then with random bytes at full speed between its answers,
//   and beside the flood another program's transport-layer requests timed.
// With --log-growth [seconds]: a peer sending random bytes at full speed
//   for 60 s (or as given), and how much the message log grew meanwhile
//   beside how many faults it accounts for; status 1 when it grew by 1 MB
//   or more.
// Threads: main; one thread for the bare TCP far end, or for the requests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BareTcp.h"
#include "BenchIo.h"
#include "BenchServer.h"
#include "BenchShort.h"
#include "BenchTiming.h"
#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"
#include "ServerReady.h"
#include "TestNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using qhtest::ChildProcess;

const int kRoundTrips = benchshort::cut(5000, 200);
const int kWarmUp = benchshort::cut(500, 20);
constexpr std::uint32_t kPacket = 16;
constexpr std::size_t kFrame = kPacket + 5;  // Sync, Length, Control, packet, checksum
const std::uint32_t kFlood = benchshort::cut(100000u, 2000u);
constexpr std::uint32_t kInFlight = 64;
constexpr VornProgramIdType kBenchId = 0x81;

using qhbench::Stats;
using qhbench::summarise;
using qhbench::usSince;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "socket_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- through Quayhold -------------------------------------------------------

class QuayholdPath {
 public:
  // `messageLog`: with the message log file, as a user runs it (the flood's
  // lines are written there).
  explicit QuayholdPath(bool messageLog = false) {
    char tmpl[] = "/tmp/qh-sockbench-XXXXXX";
    if (!mkdtemp(tmpl)) die("no scratch directory");
    dir_ = tmpl;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    name_ = "QhSockBench" + std::to_string(getpid());
    std::vector<std::string> argv = {QUAYHOLD_BIN, "-n" + name_, "-i"};
    if (!messageLog) argv.push_back("-lnone");
    if (!server_.start(argv, qhbench::serverOptions(dir_))) die("cannot start Quayhold");
    if (!qhtest::waitUntil([&] { return qhtest::serverReady(name_); }))
      die("Quayhold did not come up" + qhbench::serverSaid(dir_));
    VornErrorType err;
    client_ = VornConnectLocal(&err, name_.c_str(), kBenchId);
    if (!client_) die("cannot connect to Quayhold");
    m_ = std::make_unique<VornLumoMessageType>();
    std::memset(m_.get(), 0x5A, sizeof *m_);
    m_->ProgramId = kBenchId;
  }
  std::string MessageLog() const { return dir_ + "/" + name_ + "_msg.txt"; }
  void StopPeer() { peer_.stop(); }

  ~QuayholdPath() {
    peer_.stop();
    if (client_) VornDisconnect(client_);
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A new peer, and the socket transport connected to it.
  void UsePeer(const std::vector<std::string>& options) {
    peer_.stop();
    std::vector<std::string> argv = {TCP_TARGET_BIN, "--listen"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!peer_.start(argv)) die("cannot start tcp_target");
    const std::string ready = peer_.readLine();
    if (ready.rfind("READY ", 0) != 0) die("tcp_target did not listen");
    VornTlParametersType p{};
    std::snprintf(p.SocketCfg.IP, sizeof p.SocketCfg.IP, "127.0.0.1");
    p.SocketCfg.Port = std::uint32_t(std::stoul(ready.substr(6)));
    p.SocketCfg.Id = 24;
    if (VornSetTransportLayer(client_, VORN_TL_SOCKET, &p) != VORN_ERROR_SUCCESS) die("cannot select the socket");
    if (peer_.readLine() != "CONNECTED") die("Quayhold did not connect to the peer");
    AwaitLink();
  }

  // The peer sees the connection before Quayhold does, and Quayhold drops
  // what it takes while it has none: probes until one is answered, then the
  // answers to the probes still under way (a flood may swallow some).
  void AwaitLink() {
    auto in = std::make_unique<VornLumoMessageType>();
    const std::uint32_t kProbe = 0xFFFF0000;
    std::uint32_t sent = 0, answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (answered == 0) {
      if (Clock::now() >= deadline) die("Quayhold never carried a packet to the peer");
      m_->Message.Message = 0x5000;
      const std::uint32_t n = kProbe + sent++;
      std::memcpy(m_->Message.Data + 2, &n, 4);
      if (qhtest::sendPacket(client_, *m_, kPacket, qhtest::kForever) != VORN_ERROR_SUCCESS) die("send failed");
      std::uint32_t size = 0, got = 0;
      while (qhtest::receivePacket(client_, *in, size, Clock::now() + std::chrono::milliseconds(100)) ==
             VORN_ERROR_SUCCESS) {
        std::memcpy(&got, in->Message.Data + 2, 4);
        if (size >= 8 && got >= kProbe) answered = got - kProbe + 1;
      }
    }
    for (std::uint32_t size = 0, got = 0; answered < sent;) {
      if (qhtest::receivePacket(client_, *in, size, Clock::now() + std::chrono::seconds(2)) != VORN_ERROR_SUCCESS)
        break;
      std::memcpy(&got, in->Message.Data + 2, 4);
      if (size >= 8 && got >= kProbe) answered = got - kProbe + 1;
    }
  }

  // One packet at a time through a peer started with `options`, each with
  // its number: an answer lost in a flood (swallowed by a bogus frame) is
  // given up after `giveUp` and counted, a late one is skipped.
  Stats NumberedRoundTrip(const std::vector<std::string>& options, int trips, std::chrono::milliseconds giveUp,
                          int* lost) {
    UsePeer(options);
    auto in = std::make_unique<VornLumoMessageType>();
    std::vector<double> us;
    *lost = 0;
    for (std::uint32_t i = 0; i < std::uint32_t(kWarmUp + trips); ++i) {
      m_->Message.Message = 0x5000;
      std::memcpy(m_->Message.Data + 2, &i, 4);
      const auto t0 = Clock::now();
      if (qhtest::sendPacket(client_, *m_, kPacket, qhtest::kForever) != VORN_ERROR_SUCCESS) die("send failed");
      const auto deadline = t0 + giveUp;
      bool answered = false;
      for (std::uint32_t size = 0; !answered;) {
        if (qhtest::receivePacket(client_, *in, size, deadline) != VORN_ERROR_SUCCESS) break;
        std::uint32_t n = 0;
        std::memcpy(&n, in->Message.Data + 2, 4);
        answered = size >= 8 && n == i;
      }
      if (!answered) ++*lost;
      else if (i >= std::uint32_t(kWarmUp)) us.push_back(usSince(t0));
    }
    if (us.empty()) die("no round trip came back");
    return summarise(us);
  }

  // Transport-layer requests of a second program, one every 10 ms, while
  // `during` runs: each one's time.
  template <class Fn>
  Stats ControlRequestsDuring(Fn during) {
    VornErrorType err;
    VornClientType* other = VornConnectLocal(&err, name_.c_str(), 0x82);
    if (!other) die("cannot connect a second program");
    std::atomic<bool> done{false};
    std::vector<double> us;
    std::thread asker([&] {
      while (!done) {
        VornTlIdType id = 0;
        VornTlParametersType p{};
        const auto t0 = Clock::now();
        if (VornGetTransportLayer(other, &id, &p) != VORN_ERROR_SUCCESS) {
          us.push_back(usSince(t0));
          std::fprintf(stderr, "socket_bench: a transport-layer request failed after %.0f us\n", us.back());
        } else {
          us.push_back(usSince(t0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    during();
    done = true;
    asker.join();
    VornDisconnect(other);
    if (us.empty()) die("no transport-layer request was made");
    return summarise(us);
  }

  Stats RoundTrip() {
    UsePeer({});
    auto in = std::make_unique<VornLumoMessageType>();
    std::vector<double> us;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
      m_->Message.Message = 0x5000;
      const auto t0 = Clock::now();
      if (qhtest::sendPacket(client_, *m_, kPacket, qhtest::kForever) != VORN_ERROR_SUCCESS) die("send failed");
      std::uint32_t size = 0;
      if (qhtest::receivePacket(client_, *in, size, qhtest::after(qhtest::kWaitLimit)) != VORN_ERROR_SUCCESS)
        die("no answer through Quayhold");
      if (i >= kWarmUp) us.push_back(usSince(t0));
    }
    return summarise(us);
  }

  // Answers come back while packets go out; at most kInFlight wait for
  // theirs, so the client's up-link never overflows.
  double PacketsPerSecond() {
    UsePeer({});
    auto in = std::make_unique<VornLumoMessageType>();
    plat::Event* events[] = {&qhtest::dataInEvent(client_), &qhtest::freeSpaceEvent(client_)};
    std::uint32_t sent = 0, answered = 0;
    const auto t0 = Clock::now();
    while (answered < kFlood) {
      for (plat::Event* e : events) e->reset();
      bool moved = false;
      while (sent < kFlood && sent - answered < kInFlight) {
        const VornErrorType e = VornSendPacketToServer(client_, m_.get(), kPacket);
        if (e == VORN_ERROR_NO_DATA) break;
        if (e != VORN_ERROR_SUCCESS) die("send failed");
        ++sent;
        moved = true;
      }
      // What waits in the partly filled buffer goes whenever one comes free.
      VornSendPendingPacketsToServer(client_);
      std::uint32_t size = 0;
      while (VornGetPacketFromServer(client_, in.get(), &size) == VORN_ERROR_SUCCESS) {
        ++answered;
        moved = true;
      }
      if (!moved && plat::waitAny(events, 10000) < 0) die("no answers through Quayhold");
    }
    return kFlood / (usSince(t0) / 1e6);
  }

 private:
  std::string dir_, name_;
  ChildProcess server_, peer_;
  VornClientType* client_ = nullptr;
  std::unique_ptr<VornLumoMessageType> m_;
};

// ---- bare TCP ---------------------------------------------------------------

// An echo on 127.0.0.1: a thread sends every frame-sized message back.
class BareEcho {
 public:
  BareEcho() {
    std::uint16_t port = 0;
    listen_ = baretcp::listenLoopback(&port);
    if (listen_ < 0) die("cannot listen");
    thread_ = std::thread([this] {
      const int fd = baretcp::acceptOne(listen_);
      char buf[kFrame];
      while (benchio::readAll(fd, buf, kFrame) && benchio::sendAll(fd, buf, kFrame)) {
      }
      baretcp::closeFd(fd);
    });
    fd = baretcp::connectLoopback(port);
    if (fd < 0) die("cannot connect");
  }
  ~BareEcho() {
    baretcp::closeFd(fd);  // ends the echo thread's read
    thread_.join();
    baretcp::closeFd(listen_);
  }
  int fd = -1;

 private:
  int listen_ = -1;
  std::thread thread_;
};

Stats BareRoundTrip() {
  BareEcho echo;
  char buf[kFrame] = {};
  std::vector<double> us;
  for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    if (!benchio::sendAll(echo.fd, buf, kFrame) || !benchio::readAll(echo.fd, buf, kFrame)) die("bare echo failed");
    if (i >= kWarmUp) us.push_back(usSince(t0));
  }
  return summarise(us);
}

double BarePacketsPerSecond() {
  BareEcho echo;
  char buf[kFrame] = {};
  const auto t0 = Clock::now();
  // The same window as through Quayhold: one message out per echo back.
  for (std::uint32_t i = 0; i < kInFlight; ++i)
    if (!benchio::sendAll(echo.fd, buf, kFrame)) die("bare echo failed");
  for (std::uint32_t got = 0; got < kFlood; ++got) {
    if (!benchio::readAll(echo.fd, buf, kFrame)) die("bare echo failed");
    if (got + kInFlight < kFlood && !benchio::sendAll(echo.fd, buf, kFrame)) die("bare echo failed");
  }
  return kFlood / (usSince(t0) / 1e6);
}

}  // namespace

// The round trip without and with a garbage flood, and the control
// requests beside the flood.
int Flood() {
  qhtest::TestNamespace ns("sockbench");
  QuayholdPath q(true);
  const int kTrips = benchshort::cut(2000, 100);
  constexpr auto kGiveUp = std::chrono::milliseconds(500);
  int lostClean = 0, lostFlood = 0;
  const Stats clean = q.NumberedRoundTrip({}, kTrips, kGiveUp, &lostClean);
  Stats flood{};
  const Stats control = q.ControlRequestsDuring(
      [&] { flood = q.NumberedRoundTrip({"--garbage"}, kTrips, kGiveUp, &lostFlood); });
  std::printf("Socket transport under a garbage flood, %u-byte packets on 127.0.0.1, message log on\n", kPacket);
  std::printf("round trip (us)   median %8.1f  p99 %8.1f  lost %d of %d  no garbage\n", clean.medianUs, clean.p99Us,
              lostClean, kWarmUp + kTrips);
  std::printf("round trip (us)   median %8.1f  p99 %8.1f  lost %d of %d  random bytes at full speed\n",
              flood.medianUs, flood.p99Us, lostFlood, kWarmUp + kTrips);
  std::printf("ratio (median)    %.1fx the round trip without garbage\n", flood.medianUs / clean.medianUs);
  std::printf("control request (us)  median %8.1f  p99 %8.1f  max %8.1f  another program's, beside the flood\n",
              control.medianUs, control.p99Us, control.maxUs);
  return 0;
}

// Garbage from the peer for `seconds`: the message log's growth, and the
// faults its lines account for (each written line, or the count it gives).
int LogGrowth(int seconds) {
  qhtest::TestNamespace ns("sockbench");
  QuayholdPath q(true);
  const auto size = [&] {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(q.MessageLog(), ec);
    return ec ? std::uintmax_t(0) : n;
  };
  q.UsePeer({"--garbage"});
  const std::uintmax_t before = size();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::uintmax_t grown = size() - before;
  const double took = usSince(t0) / 1e6;
  q.StopPeer();
  std::ifstream in(q.MessageLog());
  std::uint64_t lines = 0, faults = 0;
  std::vector<std::string> last;
  for (std::string l; std::getline(in, l); ++lines) {
    last.push_back(l);
    if (last.size() > 4) last.erase(last.begin());
    if (l.find(": Socket ") == std::string::npos) continue;
    const std::size_t at = l.find("Left out ");
    faults += at == std::string::npos ? 1 : std::stoull(l.substr(at + 9));
  }
  std::printf("Socket transport, random bytes from the peer at full speed for %.0f s, message log on\n", took);
  std::printf("message log growth   %10ju bytes  (%.0f bytes/s)\n", grown, grown / took);
  std::printf("message log lines    %10ju  faults they account for %ju (%.0f a second)\n", std::uintmax_t(lines),
              std::uintmax_t(faults), faults / took);
  std::printf("its last lines:\n");
  for (const std::string& l : last) std::printf("  %s\n", l.c_str());
  if (grown < 1024 * 1024) return 0;
  std::fprintf(stderr, "socket_bench: the message log grew by 1 MB or more\n");
  return 1;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int seconds = benchshort::cut(60, 1);  // as long as no count is given
  if (argc == 2 && mode == "--flood") return Flood();
  if (mode == "--log-growth" && (argc == 2 || (argc == 3 && (seconds = std::atoi(argv[2])) > 0)))
    return LogGrowth(seconds);
  if (argc > 1) die("usage: socket_bench [--flood | --log-growth [seconds]]");
  qhtest::TestNamespace ns("sockbench");
  QuayholdPath q;
  const Stats qrt = q.RoundTrip();
  const double qpps = q.PacketsPerSecond();
  const Stats brt = BareRoundTrip();
  const double bpps = BarePacketsPerSecond();

  std::printf("Socket transport, %u-byte packets (%zu-byte frames) on 127.0.0.1\n", kPacket, kFrame);
  std::printf("round trip (us)   median %7.1f  mean %7.1f  p99 %7.1f  client-Quayhold-peer\n", qrt.medianUs,
              qrt.meanUs, qrt.p99Us);
  std::printf("round trip (us)   median %7.1f  mean %7.1f  p99 %7.1f  bare TCP echo\n", brt.medianUs, brt.meanUs,
              brt.p99Us);
  std::printf("ratio (median)    %.1fx the bare echo's round trip\n", qrt.medianUs / brt.medianUs);
  std::printf("packets/s, %u in flight  %10.0f  client-Quayhold-peer\n", kInFlight, qpps);
  std::printf("packets/s, %u in flight  %10.0f  bare TCP echo\n", kInFlight, bpps);
  std::printf("ratio             %.2f of the bare echo's rate\n", qpps / bpps);
  return 0;
}
