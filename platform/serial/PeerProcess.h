// A peer program for tests and demonstrations (the target simulator):
// started with an argument vector and no shell, with only its standard
// output piped back, stopped and reaped by its owner.
//
// Threads: one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();  // Stop()

  // argv[0] is the program's path. Every descriptor of ours but standard
  // input and error stays behind.
  bool Start(const std::vector<std::string>& argv);
  // Next line of the peer's standard output (without the line feed); false
  // when none came within `timeoutMs` or the peer closed its output.
  bool ReadLine(std::string& line, std::uint32_t timeoutMs);
  // SIGTERM, then SIGKILL if it has not ended within `graceMs`; reaps it.
  // Returns the exit status as waitpid gives it, or -1 when nothing ran.
  int Stop(std::uint32_t graceMs = 2000);
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace plat
