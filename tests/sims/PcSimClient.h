// The start of every simulated peer that plays a target as a PC-simulation
// client of a running port server: its options -n<server> -p<program id,
// hex> [-claim], the connection, and with -claim the server's transport
// layer set to PC simulation with this program as the target. A server
// that is still starting (started just before, with "&") is waited for.
// Threads: main, before the peer serves.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Corvane.h"

struct PcSimOptions {
  std::string Server = "Quayhold";
  unsigned Pid = 0x05;
  bool Claim = false;
};

inline PcSimOptions ParsePcSimOptions(int argc, char** argv) {
  PcSimOptions o;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-n", 2) == 0) o.Server = argv[i] + 2;
    else if (std::strncmp(argv[i], "-p", 2) == 0) o.Pid = static_cast<unsigned>(std::strtoul(argv[i] + 2, nullptr, 16));
    else if (std::strcmp(argv[i], "-claim") == 0) o.Claim = true;
  }
  return o;
}

// The connection, or null after a line on standard error that names `program`.
// Connects, retrying for up to 10 s while no server of that name answers yet.
inline VornClientType* ConnectPcSim(const char* program, const PcSimOptions& o) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornClientType* conn = nullptr;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    conn = VornConnectLocal(&err, o.Server.c_str(), static_cast<VornProgramIdType>(o.Pid));
    const bool starting = err == VORN_ERROR_SERVER_NOT_FOUND || err == VORN_ERROR_SERVER_TIMEOUT ||
                          err == VORN_ERROR_VERSION_CONFLICT;
    if (conn || !starting || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!conn) {
    std::fprintf(stderr, "%s: connect to %s failed: %s\n", program, o.Server.c_str(), VornGetErrorString(err));
    return nullptr;
  }
  if (o.Claim) {
    VornTlParametersType params{};
    params.ClientPid = o.Pid;
    err = VornSetTransportLayer(conn, VORN_TL_PC_SIMULATION, &params);
    if (err != VORN_ERROR_SUCCESS) {
      std::fprintf(stderr, "%s: cannot select PC simulation: %s\n", program, VornGetErrorString(err));
      VornDisconnect(conn);
      return nullptr;
    }
  }
  return conn;
}
