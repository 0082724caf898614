// pcsim_target: a simulated target as a client of a port server in PC
// simulation. Usage: pcsim_target -n<server> -p<program id, hex> [-claim]
// [-endwithserver]
// -claim also sets the server's transport layer to PC simulation with this
// program as the target. Waits a few seconds for a server that is starting.
// Prints "ready <id>" once it serves; ends on SIGTERM or SIGINT (status 0),
// whatever its standard input does. When its server ends, it connects
// again (and claims again) once a server of that name runs, keeping its
// memory; with -endwithserver it ends instead (status 0) after a line on
// standard error that says its server has gone.
// Threads: main serves; one thread waits for the stop signals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PcSimClient.h"
#include "SimMain.h"
#include "SimService.h"
#include "TargetSim.h"

int main(int argc, char** argv) {
  static const std::string usage =
      PcSimUsage("pcsim_target", "a target device (connection test, versions, memory and storage reads and writes)");
  PcSimOptions options;
  if (!qhtest::ParseSimCommandLine(argc, argv, "pcsim_target", usage.c_str(), ParsePcSimOptions, options)) return 2;
  const sigset_t stops = qhtest::BlockStopSignals();
  VornClientType* conn = ConnectPcSim("pcsim_target", options);
  if (!conn) return 1;
  // Never destroyed: the stop watcher may still be inside Stop when Run
  // returns, and the process ends right after. A static holds it, so it is
  // still reachable at exit and no leak check counts it.
  static TargetSim* const simulator = new TargetSim(conn);
  TargetSim& sim = *simulator;
  WatchStopSignals(stops, [] { simulator->Stop(); });
  std::printf("ready %X\n", options.Pid);
  std::fflush(stdout);
  while (!sim.Run()) {
    conn = FollowServer("pcsim_target", options, conn, sim.QuitEvent(), [&sim] { return !sim.Stopped(); });
    if (!conn) return 0;
    sim.Attach(conn);
  }
  VornDisconnect(conn);
  return 0;
}
