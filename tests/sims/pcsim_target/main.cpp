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

#include "TargetSim.h"

int main(int argc, char** argv) {
  std::string server = "Quayhold";
  unsigned pid = 0x05;
  bool claim = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-n", 2) == 0) server = argv[i] + 2;
    else if (std::strncmp(argv[i], "-p", 2) == 0) pid = static_cast<unsigned>(std::strtoul(argv[i] + 2, nullptr, 16));
    else if (std::strcmp(argv[i], "-claim") == 0) claim = true;
  }
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* conn = VornConnectLocal(&err, server.c_str(), static_cast<VornProgramIdType>(pid));
  if (!conn) {
    std::fprintf(stderr, "pcsim_target: connect to %s failed: %s\n", server.c_str(), VornGetErrorString(err));
    return 1;
  }
  if (claim) {
    VornTlParametersType params{};
    params.ClientPid = pid;
    err = VornSetTransportLayer(conn, VORN_TL_PC_SIMULATION, &params);
    if (err != VORN_ERROR_SUCCESS) {
      std::fprintf(stderr, "pcsim_target: cannot select PC simulation: %s\n", VornGetErrorString(err));
      VornDisconnect(conn);
      return 1;
    }
  }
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
