// pcsim_target: a simulated target as a client of a port server in PC
// simulation. Usage: pcsim_target -n<server> -p<program id, hex> [-claim]
// -claim also sets the server's transport layer to PC simulation with this
// program as the target. Prints "ready <id>" once it serves; ends when its
// standard input closes or the server goes away.
// Threads: main serves; one thread watches standard input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PcSimClient.h"
#include "TargetSim.h"

int main(int argc, char** argv) {
  const PcSimOptions options = ParsePcSimOptions(argc, argv);
  VornClientType* conn = ConnectPcSim("pcsim_target", options);
  if (!conn) return 1;
  const unsigned pid = options.Pid;
  TargetSim sim(conn);
  std::thread watcher([&sim] {
    char buf[64];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    sim.Stop();
  });
  watcher.detach();  // blocked in read; ends with the process
  std::printf("ready %X\n", pid);
  std::fflush(stdout);
  sim.Run();
  VornDisconnect(conn);
  return 0;
}
