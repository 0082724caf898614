// Client wait benchmark, all figures from one run on one machine: what the
// client library's wait (VornWaitForEvent) costs and how fast it answers,
// through a Quayhold program (build/bin/Quayhold, loopback routing), beside
// a bare futex waiter doing the same between two programs, with no load
// added and again beside busy loops the bench starts (one per usable
// processor unless --load says).
//   Slow answers: a packet every 10 ms and every 100 ms; the waiting
//   thread's processor time per wake-up, in the wait call alone and in the
//   whole receive loop (the wait, then taking the packet), which is what a
//   program pays and what the futex waiter's figure holds.
//   Round trip: a 16-byte packet to another program, which sends it straight
//   back; p50 and p99. Both programs wait with VornWaitForEvents for a
//   packet or for room, as a program that sends does.
// Each figure is taken in rounds that alternate the two, so a load that
// comes and goes meets each alike; the spread is that of the rounds.
//   wait_bench [--load N]
// The program starts itself again for the echoing program and the loops.
// Threads: main; a pacer thread per slow-answer round.
#include <sys/prctl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchQuayhold.h"
#include "BenchShort.h"
#include "BenchTiming.h"
#include "Corvane.h"
#include "NamedObjects.h"
#include "RawIpc.h"
#include "SimArgs.h"
#include "Sys.h"

namespace {

using Clock = std::chrono::steady_clock;
using qhbench::Stats;
using qhbench::summarise;
using qhbench::usSince;

constexpr std::uint32_t kSmall = 16;
// Ends a measurement whose packet was lost (a loaded machine can stall a
// program for seconds; the echoing program waits without end and is ended).
constexpr std::uint32_t kLostMs = 60000;
const int kRounds = benchshort::cut(6, 2);
const int kTripsPerRound = benchshort::cut(2000, 100);
const int kWarmUp = benchshort::cut(200, 20);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

VornClientType* connectAs(const std::string& server, VornProgramIdType id) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* c = VornConnectLocal(&err, server.c_str(), id);
  if (!c) fail(std::string("cannot connect: ") + VornGetErrorString(err));
  return c;
}

// Sends one packet to `to`, waiting for room while both buffers are taken.
void send(VornClientType* c, VornLumoMessageType& m, VornProgramIdType to) {
  m.ProgramId = to;
  for (;;) {
    VornResetEvent(c, c->DlFreeSpaceEvent);  // before the try: a release after it sets the event again
    const VornErrorType e = VornSendPacketToServer(c, &m, kSmall);
    if (e == VORN_ERROR_SUCCESS) return;
    if (e != VORN_ERROR_NO_DATA) fail(std::string("send: ") + VornGetErrorString(e));
    if (const VornErrorType w = VornWaitForEvent(c, c->DlFreeSpaceEvent, kLostMs); w != VORN_ERROR_SUCCESS)
      fail(std::string("waiting for room: ") + VornGetErrorString(w));
  }
}

// Takes one packet, waiting with VornWaitForEvent; the two calls frame each
// wait.
void receive(VornClientType* c, VornLumoMessageType& m, const std::function<void()>& beforeWait,
             const std::function<void()>& afterWait) {
  for (;;) {
    VornResetEvent(c, c->UlDataInEvent);  // before the get: a hand-over after it sets the event again
    std::uint32_t size = 0;
    const VornErrorType e = VornGetPacketFromServer(c, &m, &size);
    if (e == VORN_ERROR_SUCCESS) return;
    if (e != VORN_ERROR_NO_DATA) fail(std::string("receive: ") + VornGetErrorString(e));
    if (beforeWait) beforeWait();
    const VornErrorType w = VornWaitForEvent(c, c->UlDataInEvent, kLostMs);
    if (afterWait) afterWait();
    if (w == VORN_ERROR_NO_DATA) fail("a packet was lost");
    if (w != VORN_ERROR_SUCCESS) fail(std::string("waiting for a packet: ") + VornGetErrorString(w));
  }
}

// For a program that sends as well: takes one packet, handing over meanwhile
// what waits in a partly filled buffer (a send finds the server holding its
// last buffer under load), waiting for either with VornWaitForEvents.
void receiveHandingOver(VornClientType* c, VornLumoMessageType& m, std::uint32_t ms) {
  for (;;) {
    VornResetEvent(c, c->UlDataInEvent);  // before the get: a hand-over after it sets the event again
    std::uint32_t size = 0;
    const VornErrorType e = VornGetPacketFromServer(c, &m, &size);
    if (e == VORN_ERROR_SUCCESS) return;
    if (e != VORN_ERROR_NO_DATA) fail(std::string("receive: ") + VornGetErrorString(e));
    VornResetEvent(c, c->DlFreeSpaceEvent);  // before the hand-over: a release after it sets it again
    VornSendPendingPacketsToServer(c);
    std::uint32_t mask = VORN_EVENT_DATA_IN | VORN_EVENT_FREE_SPACE;
    const VornErrorType w = VornWaitForEvents(c, &mask, ms);
    if (w == VORN_ERROR_NO_DATA) fail("a packet was lost");
    if (w != VORN_ERROR_SUCCESS) fail(std::string("waiting for a packet: ") + VornGetErrorString(w));
  }
}

double threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// ---- Helper roles (run in the started copies) -----------------------------

// Sends every packet back to the program it came from until ended.
int roleEcho(const std::string& server, VornProgramIdType self, VornProgramIdType back) {
  VornClientType* c = connectAs(server, self);
  rawipc::sayReady();
  auto m = std::make_unique<VornLumoMessageType>();
  for (;;) {
    receiveHandingOver(c, *m, VORN_WAIT_INFINITE);
    send(c, *m, back);
  }
}

// A processor's worth of load until the bench ends, even when it is killed.
int roleBusy() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  rawipc::sayReady();
  for (volatile std::uint64_t n = 0;; n = n + 1) {
  }
}

// ---- Slow answers ----------------------------------------------------------

// Adds one to word 0 of the shared page and wakes its waiter every
// `period` ms, `count` times: the futex waiter's other program.
int roleTick(int periodMs, int count) {
  std::uint32_t* w = rawipc::mapPage(3);
  if (!w) return 2;
  std::atomic_ref<std::uint32_t> word(*w);
  rawipc::sayReady();
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    next += std::chrono::milliseconds(periodMs);
    std::this_thread::sleep_until(next);
    word.fetch_add(1);
    rawipc::futexWake(w);
  }
  return 0;
}

// Processor time of the waiting thread per wake-up, in microseconds.
double futexPerWake(std::chrono::milliseconds period, int wakes) {
  rawipc::SharedPage page = rawipc::makeSharedPage();
  if (!page.words) fail("shared page");
  rawipc::Helper ticker =
      rawipc::spawnSelf({"--tick", std::to_string(period.count()), std::to_string(wakes)}, page.fd);
  if (ticker.pid <= 0) fail("the ticking program did not start");
  std::atomic_ref<std::uint32_t> word(page.words[0]);
  double cpu = 0;
  for (std::uint32_t seen = 0; seen < std::uint32_t(wakes);) {
    const double t0 = threadCpuUs();
    std::uint32_t v;
    while ((v = word.load()) == seen) rawipc::futexWait(page.words, v);
    cpu += threadCpuUs() - t0;
    seen = v;
  }
  ticker.wait();
  rawipc::closeFd(page.fd);
  return cpu / wakes;
}

// The waiting thread's processor time per wake-up, in microseconds.
struct ClientCpu {
  double call = 0;  // in VornWaitForEvent
  double loop = 0;  // in the whole receive loop around it
};

ClientCpu clientPerWake(const std::string& server, std::chrono::milliseconds period, int wakes) {
  constexpr VornProgramIdType kWaiterId = 0x21, kPacerId = 0x22;
  VornClientType* waiter = connectAs(server, kWaiterId);
  VornClientType* pacing = connectAs(server, kPacerId);
  auto in = std::make_unique<VornLumoMessageType>(), out = std::make_unique<VornLumoMessageType>();
  std::memset(out.get(), 0, sizeof *out);
  double cpu = 0, t0 = 0, loopCpu = 0;
  int waits = 0;
  {
    // Sends a packet every period, handing over what waits in a partly
    // filled buffer whenever the server gives one back, as a program does,
    // until the waiter has every packet. A failed send leaves the waiter
    // to find its packet lost.
    std::atomic<bool> done{false};
    std::jthread pacer([&] {
      auto* freeSpace = static_cast<plat::Event*>(pacing->DlFreeSpaceEvent);
      const auto handOver = [&](Clock::time_point until) {
        do {
          freeSpace->reset();
          VornSendPendingPacketsToServer(pacing);
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
          if (left <= 0) return;
          freeSpace->wait(std::uint32_t(left));
        } while (!done);
      };
      try {
        auto next = Clock::now();
        for (int i = 0; i < wakes; ++i) {
          handOver(next += period);
          send(pacing, *out, kWaiterId);
        }
        while (!done) handOver(Clock::now() + std::chrono::milliseconds(10));
      } catch (const std::exception&) {
      }
    });
    // Ends the pacer before it is joined, also when a packet was lost.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> ender(&done,
                                                                               [](std::atomic<bool>* d) { *d = true; });
    for (int i = 0; i < wakes; ++i) {
      const double loop0 = threadCpuUs();
      receive(waiter, *in, [&] { t0 = threadCpuUs(); },
              [&] {
                cpu += threadCpuUs() - t0;
                ++waits;
              });
      loopCpu += threadCpuUs() - loop0;
    }
  }
  VornDisconnect(pacing);
  VornDisconnect(waiter);
  if (!waits) return {};
  return {cpu / waits, loopCpu / waits};
}

struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void slowAnswers(const std::string& server, const char* load) {
  for (const int ms : {10, 100}) {
    const auto period = std::chrono::milliseconds(ms);
    const int wakes = benchshort::cut(ms == 10 ? 100 : 15, 4);
    std::vector<double> futex, library, loop;
    for (int r = 0; r < kRounds; ++r) {
      futex.push_back(futexPerWake(period, wakes));
      const ClientCpu c = clientPerWake(server, period, wakes);
      library.push_back(c.call);
      loop.push_back(c.loop);
    }
    const Spread f = spreadOf(futex), l = spreadOf(library), w = spreadOf(loop);
    std::printf("  %-12s %4d ms | %7.1f [%6.1f-%6.1f] | %7.1f [%6.1f-%6.1f] | %5.2f | %7.1f [%6.1f-%6.1f] | %5.2f\n",
                load, ms, f.median, f.min, f.max, l.median, l.min, l.max, l.median / f.median, w.median, w.min, w.max,
                w.median / f.median);
    std::fflush(stdout);
  }
}

// ---- Round trips -----------------------------------------------------------

// The bench's program and its echoing peer.
class EchoPair {
 public:
  EchoPair(const std::string& server, VornProgramIdType self, VornProgramIdType peer) : peer_(peer) {
    client_ = connectAs(server, self);
    echo_ = rawipc::spawnSelf({"--echo", server, std::to_string(peer), std::to_string(self)});
    if (echo_.pid <= 0) fail("the echoing program did not start");
    std::memset(out_.get(), 0, sizeof *out_);
  }
  ~EchoPair() {
    echo_.stop();
    VornDisconnect(client_);
  }
  void Run(int n, std::vector<double>* us) {
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      send(client_, *out_, peer_);
      receiveHandingOver(client_, *in_, kLostMs);
      if (us) us->push_back(usSince(t0));
    }
  }

 private:
  VornProgramIdType peer_;
  VornClientType* client_ = nullptr;
  rawipc::Helper echo_;
  std::unique_ptr<VornLumoMessageType> out_ = std::make_unique<VornLumoMessageType>(),
                                       in_ = std::make_unique<VornLumoMessageType>();
};

class FutexPair {
 public:
  FutexPair() : page_(rawipc::makeSharedPage()) {
    if (!page_.words) fail("shared page");
    peer_ = rawipc::spawnSelf({"--futex"}, page_.fd);
    if (peer_.pid <= 0) fail("the futex peer did not start");
  }
  ~FutexPair() {
    std::atomic_ref<std::uint32_t>(page_.words[0]).store(3);
    rawipc::futexWake(page_.words);
    peer_.wait();
    rawipc::closeFd(page_.fd);
  }
  void Run(int n, std::vector<double>* us) {
    std::atomic_ref<std::uint32_t> word(page_.words[0]);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      word.store(1);
      rawipc::futexWake(page_.words);
      std::uint32_t v;
      while ((v = word.load()) != 2) rawipc::futexWait(page_.words, v);
      if (us) us->push_back(usSince(t0));
    }
  }

 private:
  rawipc::SharedPage page_;
  rawipc::Helper peer_;
};

void roundTrips(const std::string& server, const char* load) {
  FutexPair futex;
  EchoPair library(server, 0x31, 0x32);
  futex.Run(kWarmUp, nullptr);
  library.Run(kWarmUp, nullptr);
  std::vector<double> all[2];
  std::vector<double> p99s[2];
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> one[2];
    futex.Run(kTripsPerRound, &one[0]);
    library.Run(kTripsPerRound, &one[1]);
    for (int k = 0; k < 2; ++k) {
      all[k].insert(all[k].end(), one[k].begin(), one[k].end());
      p99s[k].push_back(summarise(one[k]).p99Us);
    }
  }
  Stats s[2];
  Spread p[2];
  for (int k = 0; k < 2; ++k) {
    s[k] = summarise(all[k]);
    p[k] = spreadOf(p99s[k]);
  }
  std::printf("  %-12s | %7.1f %8.1f [%8.1f-%8.1f] | %7.1f %8.1f [%8.1f-%8.1f] | %6.2f %6.2f\n", load, s[0].medianUs,
              s[0].p99Us, p[0].min, p[0].max, s[1].medianUs, s[1].p99Us, p[1].min, p[1].max,
              s[1].medianUs / s[0].medianUs, s[1].p99Us / s[0].p99Us);
  std::fflush(stdout);
}

// ---- The run ---------------------------------------------------------------

// Busy loops, one per processor asked for, until the owner goes.
class CpuLoad {
 public:
  explicit CpuLoad(int n) {
    for (int i = 0; i < n; ++i) {
      loops_.push_back(rawipc::spawnSelf({"--busy"}));
      if (loops_.back().pid <= 0) fail("a busy loop did not start");
    }
  }
  ~CpuLoad() {
    for (auto& l : loops_) l.stop();
  }

 private:
  std::vector<rawipc::Helper> loops_;
};

int runBench(int load) {
  qhbench::BenchQuayhold quayhold("WaitBench", VORN_TL_LOOPBACK);
  std::printf("wait_bench: %d processors usable; 16-byte packets through %s (loopback); the\n"
              "machine's other load is not the bench's to know: run it several times. Medians of %d rounds\n"
              "[lowest-highest round]; ratios: client library / futex\n",
              plat::sys::usableCpus(), QUAYHOLD_BIN, kRounds);
  const std::string loaded = std::to_string(load) + " busy loops";
  std::printf("\nSlow answers: processor time of the waiting thread per wake-up (us)\n");
  std::printf("  %-12s %7s | %-24s | %-24s | %-5s | %-24s | %s\n", "load added", "period", "futex waiter",
              "VornWaitForEvent", "ratio", "receive loop", "ratio");
  std::fflush(stdout);
  slowAnswers(quayhold.Name(), "none");
  if (load > 0) {
    CpuLoad busy(load);
    slowAnswers(quayhold.Name(), loaded.c_str());
  }
  std::printf("\nRound trip of a 16-byte packet between two programs (us): p50, p99 [p99 of the rounds]\n");
  std::printf("  %-12s | %-35s | %-35s | %s\n", "load added", "futex pair", "VornWaitForEvents", "ratio p50, p99");
  std::fflush(stdout);
  roundTrips(quayhold.Name(), "none");
  if (load > 0) {
    CpuLoad busy(load);
    roundTrips(quayhold.Name(), loaded.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "--echo")
      return roleEcho(args[1], VornProgramIdType(std::stoi(args[2])), VornProgramIdType(std::stoi(args[3])));
    if (args.size() == 1 && args[0] == "--busy") return roleBusy();
    if (args.size() == 1 && args[0] == "--futex") return rawipc::futexPongRole();
    if (args.size() == 3 && args[0] == "--tick") return roleTick(std::stoi(args[1]), std::stoi(args[2]));
    qhtest::SimArgs a(args);
    unsigned load = unsigned(plat::sys::usableCpus());
    std::string opt;
    while (a.Next(opt)) {
      if (opt == "--load") {
        if (!a.Number(load, 1024)) break;
      } else {
        a.Unknown();
        break;
      }
    }
    if (!a.error.empty()) {
      std::fprintf(stderr, "wait_bench: %s\nusage: %s [--load N]\n", a.error.c_str(), argv[0]);
      return 1;
    }
    return runBench(int(load));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wait_bench: %s\n", e.what());
    return 1;
  }
}
