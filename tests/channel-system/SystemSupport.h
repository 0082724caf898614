// Pieces of the multi-process channel tests: a private namespace directory
// per test, a child program started with an argument vector that reports
// readiness on its standard output, and a client of this process with
// deadline-bound send and receive.
// Threads: test thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Corvane.h"
#include "NamedObjects.h"
#include "VornShm.h"

extern char** environ;

namespace chansys {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded 2-core machine and qemu; a lost wake fails the
// test at this limit instead of hanging it.
inline constexpr auto kLimit = 20s;

inline std::uint32_t msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// Every test gets its own namespace directory (children inherit it through
// the environment), removed even when the test failed.
class NsDir {
 public:
  NsDir() {
    char tmpl[] = "/dev/shm/qh-chansys-XXXXXX";
    if (const char* made = mkdtemp(tmpl)) path_ = made;
    setenv("QUAYHOLD_NS_DIR", path_.c_str(), 1);
  }
  ~NsDir() {
    unsetenv("QUAYHOLD_NS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  NsDir(const NsDir&) = delete;
  NsDir& operator=(const NsDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A started program with its standard output on a pipe; killed and reaped
// on destruction, so a failing test leaves no process behind. Only the pipe
// end is handed over: every descriptor of ours is close-on-exec, and the
// range above 2 is closed in the child besides.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    stdout_ = out[0];
  }
  ~Child() {
    kill9();
    if (stdout_ >= 0) close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Next line of output; "" when the child ended or the deadline passed.
  std::string readLine(Clock::time_point deadline) {
    std::string line;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(msLeft(deadline)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return "";
      char c;
      if (read(stdout_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // The program id from "READY <id>", or -1 with the line it said instead.
  int waitReady(std::string* said = nullptr) {
    const std::string line = readLine(Clock::now() + kLimit);
    if (said) *said = line;
    if (line.rfind("READY ", 0) != 0) return -1;
    return std::atoi(line.c_str() + 6);
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // SIGKILL, as a crash would, and reap: once reaped, the kernel has closed
  // every descriptor of the child and dropped its locks.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Exit status once the child has ended (end of its output within the
  // deadline); -1 after killing it when it did not end in time.
  int waitExit(Clock::time_point deadline) {
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(msLeft(deadline)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        kill9();
        return -1;
      }
      char buf[256];
      if (read(stdout_, buf, sizeof buf) <= 0) break;  // end of output: the child is ending
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// A client of this process through the 64-bit client library.
class LocalClient {
 public:
  LocalClient(const std::string& server, VornProgramIdType id) {
    c_ = VornConnectLocal(&err_, server.c_str(), id);
  }
  ~LocalClient() { disconnect(); }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  VornClientType* get() const { return c_; }
  VornErrorType error() const { return err_; }
  void disconnect() {
    if (c_) VornDisconnect(std::exchange(c_, nullptr));
  }
  plat::Event& dataIn() const { return *static_cast<plat::Event*>(c_->UlDataInEvent); }
  plat::Event& freeSpace() const { return *static_cast<plat::Event*>(c_->DlFreeSpaceEvent); }

  // Appends one packet, waiting for free down-link space up to the deadline.
  VornErrorType send(const VornLumoMessageType& m, std::uint32_t size, Clock::time_point deadline) {
    for (;;) {
      freeSpace().reset();  // before the try: a release after it sets the event again
      const VornErrorType e = VornSendPacketToServer(c_, &m, size);
      if (e != VORN_ERROR_NO_DATA) return e;
      if (freeSpace().wait(msLeft(deadline)) != plat::WaitResult::Signalled) return e;
    }
  }

  // Takes one packet, waiting for the up-link's data-in event up to the
  // deadline; VORN_ERROR_NO_DATA when none came.
  VornErrorType receive(VornLumoMessageType& m, std::uint32_t& size, Clock::time_point deadline) {
    for (;;) {
      dataIn().reset();  // before the get: a hand-over after it sets the event again
      const VornErrorType e = VornGetPacketFromServer(c_, &m, &size);
      if (e != VORN_ERROR_NO_DATA) return e;
      if (dataIn().wait(msLeft(deadline)) != plat::WaitResult::Signalled) return e;
    }
  }

 private:
  VornClientType* c_ = nullptr;
  VornErrorType err_ = VORN_ERROR_UNSPECIFIED;
};

// The server's shared memory as a client maps it, for looking at channels.
class ShmView {
 public:
  explicit ShmView(const std::string& server) { plat::SharedMemory::open(server, shm_); }
  bool valid() const { return shm_.valid(); }
  VornShmHeaderType* header() const { return static_cast<VornShmHeaderType*>(shm_.data()); }
  VornChannelType* channel(int i) const {
    return reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(shm_.data()) + VORN_SHM_HEADER_SIZE +
                                              static_cast<std::size_t>(i) * VORN_CHANNEL_SIZE);
  }
  std::uint32_t active(int i) const {
    return std::atomic_ref<std::uint32_t>(channel(i)->Active).load(std::memory_order_acquire);
  }

 private:
  plat::SharedMemory shm_;
};

}  // namespace chansys
