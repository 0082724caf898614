// Shared pieces of the platform tests: a private namespace directory per test
// and a child process started with an argument vector that reports readiness
// through its standard output.
// Threads: test thread only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "NamedObjects.h"

extern char** environ;

namespace qhtest {

inline constexpr std::uint32_t kLongMs = 30000;  // a lost wake fails the test instead of hanging it

// Every test gets its own namespace directory, removed in TearDown even when
// the test failed, so no run leaves objects behind or sees another's.
class NsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/qh-platform-test-XXXXXX";
    char* made = mkdtemp(tmpl);  // 0700, as the namespace check demands
    ASSERT_NE(made, nullptr);
    dir_ = made;
    setenv("QUAYHOLD_NS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUAYHOLD_NS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Object files (and mutex lock files) present in the namespace directory.
  std::vector<std::string> objectFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != ".nslock") names.push_back(n);
    }
    return names;
  }
  std::string pathOf(std::string_view name) const { return dir_ + "/" + plat::encodeName(name); }

  std::string dir_;
};

// A started program with its stdin and stdout on pipes; killed and reaped on
// destruction so that a failing test leaves no process behind.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    kill9();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Next line of output, or "" when the child ended or the deadline passed.
  std::string readLine(std::uint32_t timeoutMs = kLongMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      int r = poll(&p, 1, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return "";
      char c;
      if (read(stdout_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // Kills with SIGKILL (as a crash would) and reaps.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Exit status once the child has ended (EOF on its output within the
  // deadline), else -1 after killing it.
  int waitExit(std::uint32_t timeoutMs = kLongMs) {
    while (!readLine(timeoutMs).empty()) {
    }
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLHUP) == 0) {
      kill9();
      return -1;
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Polls `done` until it holds or the deadline passes; for conditions that
// offer nothing to block on (e.g. a waiter count in another thread).
template <class Pred>
bool waitUntil(Pred done, std::uint32_t timeoutMs = kLongMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The sleeper count of a named event, read from its object file.
inline std::uint32_t waitersOf(const std::string& path) {
  std::uint32_t n = ~0u;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &n, sizeof n, 16) != ssize_t(sizeof n)) n = ~0u;
    close(fd);
  }
  return n;
}

inline std::vector<std::string> peer64(std::vector<std::string> args) {
  args.insert(args.begin(), NS_PEER64);
  return args;
}

}  // namespace qhtest
