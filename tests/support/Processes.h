// Finding processes a test did not start itself (a server a library started
// detached, say) by one of their arguments.
// Threads: any; no state.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Deadline.h"

namespace qhtest {

// Live processes (zombies left out) with `entry` as one of the
// NUL-separated entries of /proc/<pid>/<file>, this process excepted.
inline std::vector<pid_t> processesWithEntry(const char* file, const std::string& entry) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // Read with plain calls: a process that ends meanwhile fails the read,
    // which a stream would throw for.
    std::string entries;
    const int fd = open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) entries.append(buf, static_cast<std::size_t>(n));
    close(fd);
    bool match = false;
    for (std::size_t at = 0; at < entries.size() && !match;) {
      const std::size_t end = entries.find('\0', at);
      match = entries.compare(at, (end == std::string::npos ? entries.size() : end) - at, entry) == 0;
      at = end == std::string::npos ? entries.size() : end + 1;
    }
    if (!match) continue;
    char state = 0;
    if (FILE* f = std::fopen((dir + "/stat").c_str(), "re")) {
      if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 0;
      std::fclose(f);
    }
    if (state != 'Z') found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  closedir(d);
  return found;
}

// Live processes with `arg` as one of their arguments.
inline std::vector<pid_t> processesWithArg(const std::string& arg) { return processesWithEntry("cmdline", arg); }

// Live processes started with `variable` (NAME=value) in their environment:
// a program's children too, which inherit it.
inline std::vector<pid_t> processesWithEnv(const std::string& variable) {
  return processesWithEntry("environ", variable);
}

// Ends every process still running with `variable` in its environment (a
// test's private namespace, say) when the test is done with them, or when
// it goes, pass or fail: what a program under test left behind.
class EndProcessesWithEnv {
 public:
  explicit EndProcessesWithEnv(std::string variable) : variable_(std::move(variable)) {}
  ~EndProcessesWithEnv() { Now(); }
  EndProcessesWithEnv(const EndProcessesWithEnv&) = delete;
  EndProcessesWithEnv& operator=(const EndProcessesWithEnv&) = delete;
  void Now() {
    for (pid_t p : processesWithEnv(variable_)) kill(p, SIGTERM);
    if (!waitUntil([&] { return processesWithEnv(variable_).empty(); }, std::chrono::seconds(10)))
      for (pid_t p : processesWithEnv(variable_)) kill(p, SIGKILL);
  }

 private:
  std::string variable_;
};

}  // namespace qhtest
