// counter_target: the instrument's frequency counter as a client of a
// running port server in PC simulation.
// Usage: counter_target -n<server> -p<program id, hex> [-claim] [-endwithserver]
// -claim sets the server's transport layer to PC simulation with this
// program as the target. Waits a few seconds for a server that is starting.
// Prints "ready <id>" once it serves; then takes one command per line on
// standard input, when it has one, and answers each with one line (see
// CounterSim::Command: set/get, drop/delay/corrupt/duplicate/wrongprim/
// short, reset, mervoreset, ind, count, indications). Serves until SIGTERM
// or SIGINT (status 0); the end of standard input is not the end of
// service. When its server ends, it connects again (and claims again) once
// a server of that name runs, keeping the counter's state; with
// -endwithserver it ends instead (status 0) after a line on standard error
// that says its server has gone.
// Threads: main serves; one thread reads standard input and hands each line
// over through a queue and an event, one waits for the stop signals.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Corvane.h"
#include "CounterSim.h"
#include "NamedObjects.h"
#include "PcSimClient.h"
#include "SimMain.h"
#include "SimService.h"

namespace {

std::mutex gLineLock;
std::deque<std::string> gLines;
bool gStopped = false;

// Answers the command lines that came in; false once a stop signal came.
bool AnswerLines(CounterSim& sim) {
  std::deque<std::string> lines;
  bool stopped;
  {
    std::lock_guard<std::mutex> g(gLineLock);
    lines.swap(gLines);
    stopped = gStopped;
  }
  for (const std::string& line : lines) {
    std::printf("%s\n", sim.Command(line, CounterSim::Clock::now()).c_str());
    std::fflush(stdout);
  }
  return !stopped;
}

std::uint32_t MsUntil(CounterSim::Clock::time_point t) {
  if (t == CounterSim::Clock::time_point::max()) return plat::kInfinite;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - CounterSim::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<std::uint32_t>(std::min<long long>(left + 1, 0x7FFFFFFF));
}

// Serves on `conn` until a stop signal (true) or until the connection
// breaks (false: the server has gone or dropped us).
bool Serve(VornClientType* conn, CounterSim& sim, plat::Event& kick) {
  auto* dataIn = static_cast<plat::Event*>(conn->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(conn->DlFreeSpaceEvent);
  const std::array<plat::Event*, 3> events{&kick, dataIn, freeSpace};
  std::deque<CounterSim::Message> outgoing;  // in order; the head waits for room
  auto msg = std::make_unique<VornLumoMessageType>();
  for (;;) {
    // Reset before looking: a hand-over after this sets the events again.
    dataIn->reset();
    freeSpace->reset();
    const auto now = CounterSim::Clock::now();
    for (;;) {
      std::uint32_t size = 0;
      const VornErrorType e = VornGetPacketFromServer(conn, msg.get(), &size);
      if (e == VORN_ERROR_NO_DATA) break;
      if (e != VORN_ERROR_SUCCESS) return false;
      sim.Handle(reinterpret_cast<const std::uint8_t*>(msg.get()), size, now);
    }
    if (!AnswerLines(sim)) return true;
    for (auto& m : sim.Due(CounterSim::Clock::now())) outgoing.push_back(std::move(m));
    while (!outgoing.empty()) {
      const auto& m = outgoing.front();
      const VornErrorType e = VornSendPacketToServer(conn, reinterpret_cast<const VornLumoMessageType*>(m.data()),
                                                     static_cast<std::uint32_t>(m.size()));
      if (e == VORN_ERROR_NO_DATA) break;  // both buffers with the server: wait for free space
      if (e != VORN_ERROR_SUCCESS) return false;
      outgoing.pop_front();
    }
    VornSendPendingPacketsToServer(conn);
    // Waiting for room, the free-space event wakes us; either way not for
    // longer than kServerCheckMs.
    const std::uint32_t ms = outgoing.empty() ? std::min(MsUntil(sim.NextDue()), kServerCheckMs) : kServerCheckMs;
    if (plat::waitAny(events, ms) < -1) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string usage = PcSimUsage(
      "counter_target", "the frequency counter of the instrument",
      "Takes one command per line on standard input, when it has one, and answers each\n"
      "with one line: set/get of its settings and passwords, drop, delay, corrupt,\n"
      "duplicate, wrongprim, short, reset, mervoreset, ind, count, indications.\n");
  PcSimOptions options;
  if (!qhtest::ParseSimCommandLine(argc, argv, "counter_target", usage.c_str(), ParsePcSimOptions, options)) return 2;
  const sigset_t stops = qhtest::BlockStopSignals();
  VornClientType* conn = ConnectPcSim("counter_target", options);
  if (!conn) return 1;

  plat::Event kick = plat::Event::createUnnamed(false, false);
  WatchStopSignals(stops, [&kick] {
    std::lock_guard<std::mutex> g(gLineLock);
    gStopped = true;
    kick.set();
  });
  ReadCommandLines([&kick](const std::string& line) {
    std::lock_guard<std::mutex> g(gLineLock);
    gLines.push_back(line);
    kick.set();
  });

  CounterSim sim;
  std::printf("ready %X\n", options.Pid);
  std::fflush(stdout);
  while (!Serve(conn, sim, kick)) {
    // What was due for the old server's programs has nobody to go to.
    sim.ForgetRequesters();
    conn = FollowServer("counter_target", options, conn, kick, [&sim] { return AnswerLines(sim); });
    if (!conn) return 0;
  }
  VornDisconnect(conn);
  return 0;
}
