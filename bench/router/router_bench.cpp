// Router streaming benchmark: one program streams numbered packets of 16,
// 1,000 and 65,536 bytes to another through the loopback and PC simulation
// routing of a Quayhold program (build/bin/Quayhold, as users run it), as
// fast as the receiver reads; the receiver counts what was lost (must be
// none) or came out of order, and the packets per second, beside a
// Unix-domain socket pair between two programs doing the same work. The
// whole run is made on the free processors, then again pinned to two
// (taskset -c 0,1).
// The server's page faults per packet once it streams (from a quarter of
// the packets on, read from the server process's /proc/PID/stat) show
// whether its packet path takes and gives back memory.
// With --log: the loopback routing with the binary data log on beside the
// same with the log off and a Unix seqpacket pair (one message a packet),
// taking turns, in one run.
// The program starts itself again for the two programs of each measurement.
// Threads: main only.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchIo.h"
#include "BenchShort.h"
#include "BenchQuayhold.h"
#include "Corvane.h"
#include "RawIpc.h"
#include "Sys.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kSenderId = 0x41, kReceiverId = 0x42;
// Where a packet's number lies: behind the primitive and the byte the client
// library may stamp with the sender's id.
constexpr std::size_t kNumberAt = 4;
// After its first packet, a receiver that gets nothing for this long ends:
// the router drops only after a second without taking anything.
constexpr std::uint32_t kIdleEndMs = 3000;

// Unwinds, so that a server started for the measurement is stopped.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// What a receiver saw.
struct Received {
  std::uint64_t count = 0, disorder = 0;
  double seconds = 0;  // first packet to last
  double faultsPerPacket = -1;  // of this process, from the mark on; -1: not measured
};

// The receiver says this line once a quarter of the packets came: the
// server streams by then.
constexpr const char* kMark = "MARK";
std::uint64_t markAt(std::uint64_t count) { return count / 4; }

// Counts packets numbered from 0.
class Tally {
 public:
  void Take(std::uint32_t number, std::uint32_t size, std::uint32_t want) {
    const auto now = Clock::now();
    if (r_.count == 0) first_ = now;
    last_ = now;
    if (number != next_ || size != want) ++r_.disorder;
    next_ = number + 1;
    ++r_.count;
  }
  Received Result() {
    r_.seconds = std::chrono::duration<double>(last_ - first_).count();
    return r_;
  }
  void Print() {
    const Received r = Result();
    std::printf("DONE %llu %llu %.9f\n", static_cast<unsigned long long>(r.count),
                static_cast<unsigned long long>(r.disorder), r.seconds);
    std::fflush(stdout);
  }

 private:
  Received r_;
  std::uint32_t next_ = 0;
  Clock::time_point first_, last_;
};

// ---- The two programs (run in the started copies) --------------------------

VornClientType* connectReady(const char* server, VornProgramIdType id) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* c = VornConnectLocal(&err, server, id);
  if (!c) fail(VornGetErrorString(err));
  rawipc::sayReady();
  return c;
}

// The two programs wait with the library's own wait, as a program does.
// Sends one packet, waiting for room while both down-link buffers are taken.
VornErrorType sendWaiting(VornClientType* c, const VornLumoMessageType& m, std::uint32_t size) {
  for (;;) {
    VornResetEvent(c, c->DlFreeSpaceEvent);  // before the try: a release after it sets the event again
    const VornErrorType e = VornSendPacketToServer(c, &m, size);
    if (e != VORN_ERROR_NO_DATA) return e;
    if (const VornErrorType w = VornWaitForEvent(c, c->DlFreeSpaceEvent, VORN_WAIT_INFINITE); w != VORN_ERROR_SUCCESS)
      return w;
  }
}

// Takes one packet; VORN_ERROR_NO_DATA when none came within `ms`.
VornErrorType receiveWaiting(VornClientType* c, VornLumoMessageType& m, std::uint32_t& size, std::uint32_t ms) {
  for (;;) {
    VornResetEvent(c, c->UlDataInEvent);  // before the get: a hand-over after it sets the event again
    const VornErrorType e = VornGetPacketFromServer(c, &m, &size);
    if (e != VORN_ERROR_NO_DATA) return e;
    if (const VornErrorType w = VornWaitForEvent(c, c->UlDataInEvent, ms); w != VORN_ERROR_SUCCESS) return w;
  }
}

// Sends the packets, waiting for room whenever it is pushed back, then hands
// over what is pending until it is ended.
int roleSend(const char* server, std::uint32_t size, std::uint32_t count) {
  VornClientType* c = connectReady(server, kSenderId);
  auto m = std::make_unique<VornLumoMessageType>();
  std::memset(m.get(), 0x3C, sizeof *m);
  m->ProgramId = kReceiverId;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(m->Message.Data + kNumberAt, &i, sizeof i);
    if (sendWaiting(c, *m, size) != VORN_ERROR_SUCCESS) return 2;
  }
  for (;;) {
    VornResetEvent(c, c->DlFreeSpaceEvent);
    VornSendPendingPacketsToServer(c);
    if (VornWaitForEvent(c, c->DlFreeSpaceEvent, VORN_WAIT_INFINITE) != VORN_ERROR_SUCCESS) return 0;
  }
}

int roleReceive(const char* server, std::uint32_t size, std::uint32_t count) {
  VornClientType* c = connectReady(server, kReceiverId);
  auto m = std::make_unique<VornLumoMessageType>();
  Tally tally;
  for (std::uint64_t got = 0; got < count; ++got) {
    std::uint32_t n = 0;
    if (receiveWaiting(c, *m, n, got == 0 ? 60000 : kIdleEndMs) != VORN_ERROR_SUCCESS) break;
    std::uint32_t number;
    std::memcpy(&number, m->Message.Data + kNumberAt, sizeof number);
    tally.Take(number, n, size);
    if (got + 1 == markAt(count)) {
      std::printf("%s\n", kMark);
      std::fflush(stdout);
    }
  }
  tally.Print();
  return 0;
}

// The socket pair's two ends: a length word, then the packet.
int roleSocketSend(std::uint32_t size, std::uint32_t count) {
  rawipc::sayReady();
  std::vector<std::uint8_t> p(4 + size, 0x3C);
  std::memcpy(p.data(), &size, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(p.data() + 4, &i, sizeof i);
    if (!benchio::writeAll(3, p.data(), p.size())) return 2;
  }
  return 0;
}

int roleSocketReceive(std::uint32_t size, std::uint32_t count) {
  rawipc::sayReady();
  std::vector<std::uint8_t> p(VORN_MAX_DOWNLINK_PACKET);
  Tally tally;
  for (std::uint32_t got = 0; got < count; ++got) {
    std::uint32_t n = 0;
    if (!benchio::readAll(3, &n, 4) || n > p.size() || !benchio::readAll(3, p.data(), n)) break;
    std::uint32_t number;
    std::memcpy(&number, p.data(), sizeof number);
    tally.Take(number, n, size);
  }
  tally.Print();
  return 0;
}

// The seqpacket pair's two ends: one message a packet.
int roleSeqpacketSend(std::uint32_t size, std::uint32_t count) {
  rawipc::sayReady();
  std::vector<std::uint8_t> p(size, 0x3C);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(p.data(), &i, sizeof i);
    if (::send(3, p.data(), p.size(), 0) != ssize_t(p.size())) return 2;
  }
  return 0;
}

int roleSeqpacketReceive(std::uint32_t size, std::uint32_t count) {
  rawipc::sayReady();
  std::vector<std::uint8_t> p(VORN_MAX_DOWNLINK_PACKET);
  Tally tally;
  for (std::uint32_t got = 0; got < count; ++got) {
    const ssize_t n = ::recv(3, p.data(), p.size(), 0);
    if (n < 4) break;
    std::uint32_t number;
    std::memcpy(&number, p.data(), sizeof number);
    tally.Take(number, std::uint32_t(n), size);
  }
  tally.Print();
  return 0;
}

// ---- Measurements ----------------------------------------------------------

rawipc::Helper start(std::vector<std::string> args, int fdAs3 = -1) {
  rawipc::Helper h = rawipc::spawnSelf(std::move(args), fdAs3);
  if (h.pid <= 0) fail("a helper did not start");
  return h;
}

// The receiver's result; a mark line before it starts the count of the
// server's page faults (`faults` gives them, -1 when unknown).
template <class Faults>
Received resultOf(rawipc::Helper& receiver, Faults faults) {
  Received r;
  unsigned long long count = 0, disorder = 0;
  std::string line = receiver.readLine();
  long long atMark = -1;
  if (line == kMark) {
    atMark = faults();
    line = receiver.readLine();
  }
  const long long atEnd = faults();
  if (std::sscanf(line.c_str(), "DONE %llu %llu %lf", &count, &disorder, &r.seconds) != 3)
    fail("the receiver gave no result");
  if (atMark >= 0 && atEnd >= atMark && count > markAt(count))
    r.faultsPerPacket = double(atEnd - atMark) / double(count - markAt(count));
  r.count = count;
  r.disorder = disorder;
  return r;
}

// The router's lines in a message log: a packet it had to drop.
std::size_t dropLines(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("was dropped", at)) != std::string::npos; at += 11) ++n;
  return n;
}

Received viaRouter(VornTlIdType tl, std::uint32_t size, std::uint32_t count, std::size_t* drops,
                   const std::vector<std::string>& options = {}) {
  qhbench::BenchQuayhold server("RouteBench", tl, kReceiverId, true, options);
  const std::string n = std::to_string(size), k = std::to_string(count);
  rawipc::Helper receiver = start({"--receive", server.Name(), n, k});
  rawipc::Helper sender = start({"--send", server.Name(), n, k});
  const Received r = resultOf(receiver, [&] { return server.PageFaults(); });
  sender.stop();
  receiver.wait();
  server.Stop();  // its log complete
  *drops = dropLines(server.MessageLog());
  return r;
}

// A pair of helpers over a connected socket pair: the stream pair of the
// baseline, or a seqpacket pair (one datagram a packet, as the channel).
Received viaPair(std::uint32_t size, std::uint32_t count, bool seqpacket) {
  int fds[2];
  if (seqpacket ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0 : !rawipc::socketPair(fds))
    fail("socketpair");
  const std::string n = std::to_string(size), k = std::to_string(count);
  const std::string kind = seqpacket ? "--seqpacket" : "--socket";
  rawipc::Helper receiver = start({kind + "-receive", n, k}, fds[1]);
  rawipc::Helper sender = start({kind + "-send", n, k}, fds[0]);
  rawipc::closeFd(fds[0]);
  rawipc::closeFd(fds[1]);
  const Received r = resultOf(receiver, [] { return -1LL; });
  sender.wait();
  receiver.wait();
  return r;
}

double perSecond(const Received& r) { return r.seconds > 0 ? double(r.count - 1) / r.seconds : 0; }

// One round over every size; false when a packet was lost on the way.
bool round(const char* where) {
  struct Size {
    std::uint32_t bytes, count;
  } sizes[] = {{16, benchshort::cut(1000000u, 20000u)},
               {1000, benchshort::cut(300000u, 6000u)},
               {65536, benchshort::cut(20000u, 400u)}};
  std::printf("\n%s: %u processors usable\n", where, plat::sys::usableCpus());
  std::printf("  %-8s %-15s %14s %10s %8s %9s %14s %8s %11s\n", "size", "route", "packets/s", "MB/s", "lost",
              "disorder", "socket pkts/s", "ratio", "faults/pkt");
  std::fflush(stdout);
  bool whole = true;
  for (const Size& s : sizes) {
    const Received sock = viaPair(s.bytes, s.count, false);
    for (const auto& [tl, legend] :
         {std::pair{VORN_TL_LOOPBACK, "loopback"}, {VORN_TL_PC_SIMULATION, "PC simulation"}}) {
      std::size_t lines = 0;
      const Received r = viaRouter(tl, s.bytes, s.count, &lines);
      const std::uint64_t lost = s.count - r.count;
      whole = whole && lost == 0 && r.disorder == 0 && lines == 0;
      std::printf("  %-8u %-15s %14.0f %10.1f %8llu %9llu %14.0f %8.2f %11.3f\n", s.bytes, legend, perSecond(r),
                  perSecond(r) * s.bytes / 1e6, static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(r.disorder), perSecond(sock),
                  perSecond(sock) > 0 ? perSecond(r) / perSecond(sock) : 0, r.faultsPerPacket);
      if (lines) std::printf("           (%zu drop lines in the server's message log)\n", lines);
      std::fflush(stdout);
    }
  }
  return whole;
}

// The --log form: three turns of each size, the three routes of a turn one
// after another; false when a packet was lost on the way.
bool logRounds() {
  struct Size {
    std::uint32_t bytes, count;
  } sizes[] = {{16, benchshort::cut(500000u, 20000u)}, {1000, benchshort::cut(100000u, 4000u)}};
  std::printf("router_bench --log: numbered packets from one program to another through the loopback routing\n"
              "of %s with the binary data log on (-lbin) and off, beside a Unix seqpacket pair\n"
              "(one message a packet), three turns each; lost must be 0\n",
              QUAYHOLD_BIN);
  std::printf("\nFree processors: %u processors usable\n", plat::sys::usableCpus());
  std::printf("  %-6s %-5s %14s %14s %16s %8s %10s %6s\n", "size", "turn", "log on pkts/s", "log off pkts/s",
              "seqpacket pkts/s", "on/off", "on/seqpkt", "lost");
  std::fflush(stdout);
  bool whole = true;
  for (const Size& s : sizes) {
    for (int turn = 1; turn <= 3; ++turn) {
      const Received pair = viaPair(s.bytes, s.count, true);
      std::size_t linesOff = 0, linesOn = 0;
      const Received off = viaRouter(VORN_TL_LOOPBACK, s.bytes, s.count, &linesOff);
      const Received on = viaRouter(VORN_TL_LOOPBACK, s.bytes, s.count, &linesOn, {"-lbin"});
      const std::uint64_t lost = (s.count - off.count) + (s.count - on.count);
      whole = whole && lost == 0 && off.disorder == 0 && on.disorder == 0 && linesOff + linesOn == 0;
      const double onRate = perSecond(on), offRate = perSecond(off), pairRate = perSecond(pair);
      std::printf("  %-6u %-5d %14.0f %14.0f %16.0f %8.2f %10.2f %6llu\n", s.bytes, turn, onRate, offRate, pairRate,
                  offRate > 0 ? onRate / offRate : 0, pairRate > 0 ? onRate / pairRate : 0,
                  static_cast<unsigned long long>(lost));
      std::fflush(stdout);
    }
  }
  std::printf("\n%s\n", whole ? "No packet lost." : "PACKETS WERE LOST.");
  return whole;
}

int run(int argc, char** argv) {
  const std::string role = argc >= 2 ? argv[1] : "";
  const auto arg = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
  if (role == "--send" && argc == 5) return roleSend(argv[2], arg(3), arg(4));
  if (role == "--receive" && argc == 5) return roleReceive(argv[2], arg(3), arg(4));
  if (role == "--socket-send" && argc == 4) return roleSocketSend(arg(2), arg(3));
  if (role == "--socket-receive" && argc == 4) return roleSocketReceive(arg(2), arg(3));
  if (role == "--seqpacket-send" && argc == 4) return roleSeqpacketSend(arg(2), arg(3));
  if (role == "--seqpacket-receive" && argc == 4) return roleSeqpacketReceive(arg(2), arg(3));
  if (role == "--log" && argc == 2) return logRounds() ? 0 : 3;
  const bool pinned = role == "--pinned";
  if (argc >= 2 && !pinned) {
    std::fprintf(stderr, "usage: %s [--log]   (the other arguments are its own)\n", argv[0]);
    return 1;
  }
  if (pinned) return round("Pinned to processors 0 and 1") ? 0 : 3;
  std::printf("router_bench: numbered packets from one program to another through %s;\n"
              "lost must be 0; ratio: packets/s against the socket pair's; faults/pkt: the server's page\n"
              "faults per packet from a quarter of the packets on (0 when it streams without taking memory)\n",
              QUAYHOLD_BIN);
  bool whole = round("Free processors");
  // The same round again in a process held to two processors, whose
  // helpers and server inherit that.
  const std::string pinnedRun = "taskset -c 0,1 '" + rawipc::selfExe() + "' --pinned";
  const int r = std::system(pinnedRun.c_str());
  if (r != 0 && !(WIFEXITED(r) && WEXITSTATUS(r) == 3)) fail("the pinned round could not run (taskset)");
  whole = whole && r == 0;
  std::printf("\n%s\n", whole ? "No packet lost." : "PACKETS WERE LOST.");
  return whole ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "router_bench: %s\n", e.what());
    return 1;
  }
}
