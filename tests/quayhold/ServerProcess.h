// Runs the real Quayhold program for a test: private working directory,
// object namespace and settings store, offscreen platform; killed and reaped
// when the test ends, pass or fail.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane.h"
#include "NamedObjects.h"
#include "VornShm.h"
#include "TestNamespace.h"

extern char** environ;

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qh-sys-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits for cond() with a deadline; polls, since the condition lives in
// another process.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  ~Process() { Kill(); }

  bool Start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             int* stdoutFd = nullptr) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int pipeFds[2] = {-1, -1};
    if (stdoutFd) {
      if (pipe(pipeFds) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
      posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
    }
    const int r = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (stdoutFd) {
      close(pipeFds[1]);
      *stdoutFd = pipeFds[0];
    }
    return r == 0;
  }

  // Exit status once the process ended within the limit, else -1.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Ends it politely, then by force.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(10)) < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Reads one line from a child's stdout, with a deadline.
inline std::string readLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    }
  }
  return line;
}

// Environment for the servers a test starts: offscreen, private settings.
class ServerEnvironment {
 public:
  ServerEnvironment() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", config_.path().c_str(), 1);
  }

 private:
  ScratchDir config_;
};

// True once a server of that name answers connects.
inline bool serverReady(const std::string& name) {
  plat::SharedMemory shm;
  if (plat::SharedMemory::open(name, shm) != plat::Err::Ok) return false;
  return static_cast<volatile VornShmHeaderType*>(shm.data())->Version == VORN_SHM_VERSION;
}
