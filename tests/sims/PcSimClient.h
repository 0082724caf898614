// The start of every simulated peer that plays a target as a PC-simulation
// client of a running port server: its options -n<server> -p<program id,
// hex> [-claim] [-endwithserver], the connection, and with -claim the
// server's transport layer set to PC simulation with this program as the
// target. A server that is still starting (started just before, with "&")
// is waited for. When the server ends (stopped, or killed), the peer
// connects again once a server of that name runs, so a restarted server
// finds its target without the user's help; with -endwithserver it ends
// instead, after a line that says its server has gone.
// Threads: main, before and between the times the peer serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Corvane.h"
#include "NamedObjects.h"

struct PcSimOptions {
  std::string Server = "Quayhold";
  unsigned Pid = 0x05;
  bool Claim = false;
  bool EndWithServer = false;
};

// The options of PcSimOptions, each a word of its own with its value
// attached (-nLab, -p5); false with the reason in `error`.
inline bool ParsePcSimOptions(const std::vector<std::string>& args, PcSimOptions& o, std::string& error) {
  for (const std::string& a : args) {
    if (a == "-endwithserver") o.EndWithServer = true;
    else if (a == "-claim") o.Claim = true;
    else if (a.compare(0, 2, "-n") == 0) o.Server = a.substr(2);
    else if (a.compare(0, 2, "-p") == 0) {
      char* end = nullptr;
      const unsigned long id = a.size() > 2 && a[2] != '-' ? std::strtoul(a.c_str() + 2, &end, 16) : 0x100;
      if (id > 0xFF || (end && *end)) {
        error = "-p: a program id of 0 to FF (hexadecimal): " + a;
        return false;
      }
      o.Pid = static_cast<unsigned>(id);
    } else {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

// The usage of such a peer; `plays` says what it plays, `more` adds lines.
inline std::string PcSimUsage(const std::string& program, const std::string& plays, const std::string& more = "") {
  return program +
         " [-n<server>] [-p<program id, hex>] [-claim] [-endwithserver]\n"
         "Plays " +
         plays +
         " as a PC-simulation client of the port server <server> (default\n"
         "Quayhold) under program id <id> (default 5), waiting a few seconds for a server that\n"
         "is starting; prints \"ready <id>\" once it serves and serves until SIGTERM or SIGINT.\n"
         "  -claim          set the server's transport layer to PC simulation with this program\n"
         "                  as the target\n"
         "  -endwithserver  end when the server ends (else connect again once it runs again)\n" +
         more;
}

// How long a serving peer sleeps at most before it asks its connection
// again: the client library finds a killed server only when asked, and a
// peer that slept on its events for ever would hold its program id at the
// dead server's name until somebody killed it.
constexpr std::uint32_t kServerCheckMs = 250;

// No server of that name answers yet: one may be starting.
inline bool PcSimServerStarting(VornErrorType err) {
  return err == VORN_ERROR_SERVER_NOT_FOUND || err == VORN_ERROR_SERVER_TIMEOUT || err == VORN_ERROR_VERSION_CONFLICT;
}

// One connect and, with -claim, the transport layer; null with `err` and
// the step that failed in `what`.
inline VornClientType* TryConnectPcSim(const PcSimOptions& o, VornErrorType& err, const char*& what) {
  what = "connect to";
  VornClientType* conn = VornConnectLocal(&err, o.Server.c_str(), static_cast<VornProgramIdType>(o.Pid));
  if (!conn || !o.Claim) return conn;
  VornTlParametersType params{};
  params.ClientPid = o.Pid;
  err = VornSetTransportLayer(conn, VORN_TL_PC_SIMULATION, &params);
  if (err == VORN_ERROR_SUCCESS) return conn;
  what = "PC simulation at";
  VornDisconnect(conn);
  return nullptr;
}

// Says on standard error why a connect or claim failed; a refused connect
// is most often our program id, still held by another program there.
inline void SayPcSimFailure(const char* program, const char* what, const PcSimOptions& o, VornErrorType err,
                            const char* tail) {
  char why[64] = "";
  if (err == VORN_ERROR_CONNECTION_REFUSED)
    std::snprintf(why, sizeof why, " (program id %X taken, or no channel free)", o.Pid);
  std::fprintf(stderr, "%s: %s %s failed: %s%s%s\n", program, what, o.Server.c_str(), VornGetErrorString(err), why,
               tail);
}

// The connection, or null after a line on standard error that names `program`.
// Connects, retrying for up to 10 s while no server of that name answers yet.
inline VornClientType* ConnectPcSim(const char* program, const PcSimOptions& o) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  const char* what = "";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (VornClientType* conn = TryConnectPcSim(o, err, what)) return conn;
    if (!PcSimServerStarting(err) || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  SayPcSimFailure(program, what, o, err, "");
  return nullptr;
}

// After the server of `gone` has ended: lets the connection go, says so on
// standard error, and unless -endwithserver connects again once a server
// of that name runs. Between tries it waits on `wake` (at most a fifth of a
// second) and asks `keepWaiting`, which may do the peer's other work and
// says false to end. Returns the new connection, or null to end.
inline VornClientType* FollowServer(const char* program, const PcSimOptions& o, VornClientType* gone,
                                    plat::Event& wake, const std::function<bool()>& keepWaiting) {
  VornDisconnect(gone);
  if (o.EndWithServer) {
    std::fprintf(stderr, "%s: server %s has gone\n", program, o.Server.c_str());
    return nullptr;
  }
  std::fprintf(stderr, "%s: server %s has gone; waiting for it to run again\n", program, o.Server.c_str());
  VornErrorType said = VORN_ERROR_SUCCESS;
  while (keepWaiting()) {
    VornErrorType err = VORN_ERROR_SUCCESS;
    const char* what = "";
    if (VornClientType* conn = TryConnectPcSim(o, err, what)) {
      std::fprintf(stderr, "%s: connected again to %s\n", program, o.Server.c_str());
      return conn;
    }
    // A refusal (say, our program id still taken) is said once, not per try.
    if (!PcSimServerStarting(err) && err != said) {
      SayPcSimFailure(program, what, o, err, "; trying again");
      said = err;
    }
    wake.wait(200);
  }
  return nullptr;
}
