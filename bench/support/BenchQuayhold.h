// A Quayhold of a benchmark's own: the program users run (build/bin), started
// headless as the tests start it, in a private namespace with private
// settings, working and COM directories and a unique server name, its
// transport set as a client program sets it. Gone with its owner, with all
// it made.
// Threads: the owning thread; it sets the process's environment, so one at
// a time.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchServer.h"
#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "TestNamespace.h"

namespace qhbench {

class BenchQuayhold {
 public:
  // `tag` names the server. `clientPid`: the simulating program of the PC
  // simulation. `messageLog`: with the message log file (the router's
  // lines), else started with -lnone. `options`: more of the command line.
  BenchQuayhold(const std::string& tag, VornTlIdType tl, std::uint32_t clientPid = 0, bool messageLog = false,
                const std::vector<std::string>& options = {}) {
    std::filesystem::create_directory(dir_.path() + "/com");
    setenv("QUAYHOLD_COM_DIR", (dir_.path() + "/com").c_str(), 1);
    name_ = tag + std::to_string(getpid()) + "_" + std::to_string(++serial());
    std::vector<std::string> argv = {QUAYHOLD_BIN, "-n" + name_, "-i"};
    if (!messageLog) argv.push_back("-lnone");
    argv.insert(argv.end(), options.begin(), options.end());
    if (!server_.start(argv, serverOptions(dir_.path()))) throw std::runtime_error("cannot start " QUAYHOLD_BIN);
    if (!qhtest::waitUntil([&] { return qhtest::serverReady(name_); }))
      throw std::runtime_error("Quayhold did not come up" + serverSaid(dir_.path()));
    // The setting outlives the connection, which is let go at once: every
    // channel of the server is then free for the measured programs.
    VornErrorType err;
    VornClientType* admin = VornConnectLocal(&err, name_.c_str(), kAdminId);
    if (!admin) throw std::runtime_error(std::string("cannot connect: ") + VornGetErrorString(err));
    VornTlParametersType p{};
    p.ClientPid = clientPid;
    err = VornSetTransportLayer(admin, tl, &p);
    VornDisconnect(admin);
    if (err != VORN_ERROR_SUCCESS)
      throw std::runtime_error(std::string("cannot select the transport: ") + VornGetErrorString(err));
  }

  const std::string& Name() const { return name_; }
  pid_t Pid() const { return server_.pid(); }
  std::string MessageLog() const { return dir_.Read(name_ + "_msg.txt"); }

  // The server's page faults so far (minor and major), -1 when unreadable.
  long long PageFaults() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(Pid()) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Behind the name's closing parenthesis: state (3), ppid, pgrp,
    // session, tty, tpgid, flags, minflt (10), cminflt, majflt (12).
    const char* at = std::strrchr(buf, ')');
    unsigned long long minflt = 0, majflt = 0;
    if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %llu %*u %llu", &minflt, &majflt) != 2) return -1;
    return static_cast<long long>(minflt + majflt);
  }

  // Stops the server now (SIGTERM, as a user ends it).
  void Stop() { server_.stop(); }

 private:
  static constexpr VornProgramIdType kAdminId = 0x01;
  static int& serial() {
    static int n = 0;
    return n;
  }

  ServerEnvironment env_;  // offscreen, private settings
  qhtest::TestNamespace ns_{"bench"};
  ScratchDir dir_;
  std::string name_;
  qhtest::ChildProcess server_;  // stopped first: declared last
};

}  // namespace qhbench
