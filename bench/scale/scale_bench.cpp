// Scaling benchmark, all figures from one run on one machine: N peer
// processes (1, 2, 4, 8, 10 by default) in a ring, each keeping W tokens of
// 16 bytes under way to the next peer, which sends every token straight
// back. Once through a real Quayhold with the loopback transport (every
// packet goes client -> server -> client), once through a Unix-socket mesh
// (one connection per neighbour pair) doing the same traffic. Prints, per N
// and W, the packets per second of all peers together, the p50 and p99 of
// a token's round trip (two packets), and the ratios of the two ways.
//
//   scale_bench [--clients 1,2,4,8,10] [--in-flight 1,16] [--seconds 2]
//
// The peers are processes, as the server's clients are in use: each has
// its own client library state and its own scheduling, so the server's
// wake-ups cross processes as they do for real programs. The program
// starts copies of itself as the peers.
// Threads: main only.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchQuayhold.h"
#include "BenchShort.h"
#include "ChildProcess.h"
#include "Corvane.h"
#include "LatencyHistogram.h"
#include "ScaleIo.h"
#include "ScalePeers.h"
#include "SimArgs.h"

namespace {

using Clock = std::chrono::steady_clock;
using qhtest::ChildProcess;
using scalebench::LatencyHistogram;

const double kWarmUpSeconds = benchshort::cut(0.5, 0.1);
constexpr VornProgramIdType kFirstPeerId = 0x10;
constexpr int kMaxPeers = 10;     // the server's channels
constexpr int kMaxInFlight = 256;  // 2 x 256 tokens of 16 bytes fit any up-link with room to spare
// Peers drain their tokens within milliseconds; this only ends a run whose
// tokens were lost.
constexpr auto kPeerLimit = std::chrono::seconds(30);

struct Options {
  std::vector<int> clients{1, 2, 4, 8, 10};
  std::vector<int> inFlight{1, 16};
  double seconds = benchshort::cut(2.0, 0.25);
};

struct Figures {
  double packetsPerSecond = 0, p50Us = 0, p99Us = 0;
};

// The measuring windows, which a Ctrl-C or SIGTERM cuts short: the bench
// then still stops what it started and removes its directories.
void pause(double seconds) {
  if (!scaleio::pauseUnlessInterrupted(seconds)) throw std::runtime_error("interrupted");
}

void tellAll(std::vector<std::unique_ptr<ChildProcess>>& peers, const char* line) {
  for (std::size_t i = 0; i < peers.size(); ++i)
    if (!peers[i]->writeLine(line))
      throw std::runtime_error("peer " + std::to_string(i) + " ended before \"" + line + "\", status " +
                               std::to_string(peers[i]->waitExit(std::chrono::seconds(5))));
}

// Starts one peer per command line, lets them warm up, measures, and
// collects their reports once every token is home.
Figures runPeers(const std::vector<std::vector<std::string>>& commands, double seconds) {
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (const auto& argv : commands) {
    peers.push_back(std::make_unique<ChildProcess>());
    if (!peers.back()->start(argv)) throw std::runtime_error("cannot start a peer");
  }
  for (auto& p : peers)
    if (p->readLine(kPeerLimit) != "READY") throw std::runtime_error("a peer did not start");
  tellAll(peers, "go");
  pause(kWarmUpSeconds);
  tellAll(peers, "measure");
  const auto t0 = Clock::now();
  pause(seconds);
  tellAll(peers, "stop");
  const double measured = std::chrono::duration<double>(Clock::now() - t0).count();

  LatencyHistogram times;
  std::uint64_t packets = 0;
  for (auto& p : peers) {
    const std::string report = p->readLine(kPeerLimit);
    const std::size_t gap = report.find(' ', 5);
    LatencyHistogram one;
    if (report.rfind("DONE ", 0) != 0 || !one.Parse(gap == std::string::npos ? "" : report.substr(gap + 1)))
      throw std::runtime_error("a peer did not get its tokens back (packets lost?)");
    packets += std::stoull(report.substr(5, gap - 5));
    times.Merge(one);
  }
  // A mesh peer whose neighbour quit first may have ended already: its
  // exit status says whether it ended well.
  for (auto& p : peers) p->writeLine("quit");
  for (auto& p : peers)
    if (p->waitExit(kPeerLimit) != 0) throw std::runtime_error("a peer failed");
  if (times.Total() == 0) throw std::runtime_error("no round trip was measured");
  return {double(packets) / measured, times.QuantileUs(0.5), times.QuantileUs(0.99)};
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A Quayhold of our own with the loopback transport.
class OwnQuayhold {
 public:
  Figures Run(int n, int w, double seconds) {
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < n; ++i)
      commands.push_back({selfPath(), "--channel-peer", server_.Name(), std::to_string(kFirstPeerId + i),
                          std::to_string(kFirstPeerId + (i + 1) % n), std::to_string(w)});
    return runPeers(commands, seconds);
  }

 private:
  qhbench::BenchQuayhold server_{"QhScaleBench", VORN_TL_LOOPBACK};
};

Figures throughMesh(int n, int w, double seconds) {
  static int runs = 0;
  const std::string prefix = "qh-scale-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + "-";
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < n; ++i)
    commands.push_back({selfPath(), "--mesh-peer", prefix, std::to_string(i), std::to_string(n), std::to_string(w)});
  return runPeers(commands, seconds);
}

// "1,2,4" with every number from 1 to `max`.
bool parseList(const std::string& text, int max, std::vector<int>& out) {
  out.clear();
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    char* end = nullptr;
    const long v = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end || v < 1 || v > max) return false;
    out.push_back(int(v));
    at = comma + 1;
  }
  return !out.empty();
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  qhtest::SimArgs a(args);
  std::string opt, v;
  while (a.Next(opt)) {
    if (opt == "--clients" || opt == "--in-flight") {
      const bool clients = opt == "--clients";
      const int max = clients ? kMaxPeers : kMaxInFlight;
      if (!a.Value(v)) break;
      if (!parseList(v, max, clients ? o.clients : o.inFlight)) {
        error = opt + ": a list of numbers of 1 to " + std::to_string(max) + " is wanted: " + v;
        return false;
      }
    } else if (opt == "--seconds") {
      unsigned s = 0;
      if (!a.Number(s, 600)) break;
      if (s == 0) {
        error = "--seconds: at least 1";
        return false;
      }
      o.seconds = s;
    } else {
      a.Unknown();
      break;
    }
  }
  error = a.error;
  return error.empty();
}

int runBench(const Options& o) {
  // Ctrl-C reaches the peers too (one process group); the bench itself ends
  // through its clean-up.
  scaleio::catchInterrupts();

  std::printf("scale_bench: %u CPUs usable, 16-byte packets, %g s warm-up and %g s measured per row\n",
              scaleio::usableCpus(), kWarmUpSeconds, o.seconds);
  std::printf("Each of N peers keeps W tokens under way to the next peer in a ring, which sends each one\n"
              "straight back; packets/s counts every packet delivered, a round trip is two packets.\n\n");
  OwnQuayhold quayhold;
  std::printf("%5s %4s | %-30s | %-30s | %s\n", "", "", "Quayhold (loopback routing)", "Unix-socket mesh",
              "Quayhold / mesh");
  std::printf("%5s %4s | %10s %9s %9s | %10s %9s %9s | %9s %6s %6s\n", "peers", "W", "packets/s", "p50 us", "p99 us",
              "packets/s", "p50 us", "p99 us", "packets/s", "p50", "p99");
  for (int w : o.inFlight) {
    double quayholdAtTwo = 0, meshAtTwo = 0;
    Figures q, m;
    int last = 0;
    for (int n : o.clients) {
      q = quayhold.Run(n, w, o.seconds);
      m = throughMesh(n, w, o.seconds);
      std::printf("%5d %4d | %10.0f %9.1f %9.1f | %10.0f %9.1f %9.1f | %9.3f %6.2f %6.2f\n", n, w,
                  q.packetsPerSecond, q.p50Us, q.p99Us, m.packetsPerSecond, m.p50Us, m.p99Us,
                  q.packetsPerSecond / m.packetsPerSecond, q.p50Us / m.p50Us, q.p99Us / m.p99Us);
      std::fflush(stdout);
      if (n == 2) {
        quayholdAtTwo = q.packetsPerSecond;
        meshAtTwo = m.packetsPerSecond;
      }
      last = n;
    }
    if (quayholdAtTwo > 0 && last > 2)
      std::printf("  W=%d: packets/s at %d peers / at 2 peers: Quayhold %.2f, mesh %.2f\n", w, last,
                  q.packetsPerSecond / quayholdAtTwo, m.packetsPerSecond / meshAtTwo);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc >= 2 ? argv[1] : "";
  if (role == "--channel-peer" && argc == 6)
    return scalebench::RunChannelPeer(argv[2], std::uint8_t(std::atoi(argv[3])), std::uint8_t(std::atoi(argv[4])),
                                      std::atoi(argv[5]));
  if (role == "--mesh-peer" && argc == 6)
    return scalebench::RunMeshPeer(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  Options o;
  std::string error;
  if (!parseOptions(argc, argv, o, error)) {
    std::fprintf(stderr, "scale_bench: %s\nusage: %s [--clients 1,2,4,8,10] [--in-flight 1,16] [--seconds 2]\n",
                 error.c_str(), argv[0]);
    return 1;
  }
  try {
    return runBench(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
}
