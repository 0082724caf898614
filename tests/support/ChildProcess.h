// A program started for a test with an argument vector: its standard input
// and output on pipes, its ready line read with a deadline, and the process
// killed and reaped when the owner goes, so a failing test leaves nothing
// running.
// Threads: the owning thread only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "Deadline.h"

extern char** environ;

namespace qhtest {

struct ChildOptions {
  std::string cwd;            // empty: this process's working directory
  bool captureOutput = true;  // false: the child writes to our standard output
  bool captureErrors = false;  // with captureOutput: standard error joins the captured output
  // Not empty (and standard error not captured): standard error goes to this
  // file, made 0600 or added to, so that a chatty child stays out of our output.
  std::string errorsTo = {};
  // What stop() sends first. A server that writes its logs on the way out
  // wants SIGTERM; a plain SIGKILL is what a crash looks like.
  int stopSignal = SIGKILL;
  // Above 0: the child's file size limit in bytes (RLIMIT_FSIZE, what
  // `ulimit -f` sets), with SIGXFSZ at its default as a shell leaves it.
  std::uint64_t fileSizeLimit = 0;
};

class ChildProcess {
 public:
  using Options = ChildOptions;

  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv, Options o = {}) { start(argv, std::move(o)); }
  ~ChildProcess() {
    stop();
    closeFd(stdin_);
    closeFd(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's path. False when it could not be started.
  bool start(const std::vector<std::string>& argv, Options o = {}) {
    if (pid_ > 0 || argv.empty()) return false;
    stopSignal_ = o.stopSignal;
    int in[2], out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (o.captureOutput && pipe2(out, O_CLOEXEC) != 0) {
      closeFd(in[0]);
      closeFd(in[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input stays open while this object lives: a peer that serves
    // until its input closes ends with the test.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (out[1] >= 0) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (out[1] >= 0 && o.captureErrors) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    else if (!o.errorsTo.empty())
      posix_spawn_file_actions_addopen(&fa, 2, o.errorsTo.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Every descriptor of ours is close-on-exec; closing the range above 2
    // besides keeps one leaked by a library from reaching the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A limit is inherited: ours is lowered for the spawn alone (nothing is
    // written meanwhile), since posix_spawn cannot set one in the child.
    rlimit ours{};
    const bool limit = o.fileSizeLimit > 0 && getrlimit(RLIMIT_FSIZE, &ours) == 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (limit) {
      rlimit lower = ours;
      lower.rlim_cur = o.fileSizeLimit;
      setrlimit(RLIMIT_FSIZE, &lower);
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGXFSZ);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) == 0;
    if (limit) setrlimit(RLIMIT_FSIZE, &ours);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    closeFd(in[0]);
    closeFd(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (!spawned) return false;
    pid_ = pid;
    // The exit becomes a descriptor to poll, so waitExit keeps its deadline
    // even when a grandchild holds the output pipe open.
    pidfd_ = pidfd_open(pid_, 0);
    return true;
  }

  bool started() const { return pid_ > 0; }
  // Started and not ended yet (without a pidfd, on an old kernel: started).
  bool running() const {
    if (pid_ <= 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ < 0 || poll(&p, 1, 0) == 0;
  }
  pid_t pid() const { return pid_; }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  void closeStdin() { closeFd(stdin_); }
  // Writes one line to the child's standard input (a command for a peer
  // that reads them); false when the child no longer reads it.
  bool writeLine(const std::string& line) {
    // A child that ended must fail the write, not end this process.
    static const bool ignorePipe = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignorePipe;
    const std::string l = line + "\n";
    if (stdin_ < 0) return false;
    for (std::size_t at = 0; at < l.size();) {
      const ssize_t n = write(stdin_, l.data() + at, l.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Next line of output without its '\n'; "" when the output ended or the
  // deadline passed first.
  std::string readLine(Clock::time_point deadline) {
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!readMore(deadline)) return "";
    }
  }
  std::string readLine(std::chrono::milliseconds limit = kWaitLimit) { return readLine(after(limit)); }

  // All output until the child closes it or the deadline passes.
  std::string readAll(Clock::time_point deadline) {
    while (readMore(deadline)) {
    }
    return std::exchange(pending_, {});
  }
  std::string readAll(std::chrono::milliseconds limit = kWaitLimit) { return readAll(after(limit)); }

  // Exit status (128 + signal for a killed child) once it ended within the
  // deadline; -1 after killing it when it did not. Output it writes meanwhile
  // is kept for readAll, and read so that a full pipe cannot stall it.
  int waitExit(Clock::time_point deadline) {
    if (pid_ <= 0) return -1;
    for (;;) {
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {stdout_, POLLIN, 0}};
      const int r = poll(p, 2, pollMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        kill9();
        return -1;
      }
      if (p[1].revents && !readSome()) {
        closeFd(stdout_);
        if (pidfd_ < 0) break;  // no pidfd (old kernel): the end of output stands for the exit
      }
      if (p[0].revents) break;
    }
    const int st = reap();
    // What it wrote last, as far as it is there already.
    while (stdout_ >= 0) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !readSome()) break;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  int waitExit(std::chrono::milliseconds limit = kWaitLimit) { return waitExit(after(limit)); }

  // SIGKILL, as a crash would, and reap: once reaped, the kernel has closed
  // every descriptor of the child and dropped its locks.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
  }

  // Ends it with the stop signal, and by SIGKILL when that is not enough
  // within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return;
    if (stopSignal_ != SIGKILL) {
      kill(pid_, stopSignal_);
      pollfd p{pidfd_, POLLIN, 0};
      const auto deadline = after(grace);
      int r;
      while ((r = poll(&p, 1, pollMs(deadline))) < 0 && errno == EINTR) {
      }
      if (r > 0) {
        reap();
        return;
      }
    }
    kill9();
  }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Appends what the pipe holds now; false at the end of output.
  bool readSome() {
    char buf[4096];
    ssize_t n;
    while ((n = read(stdout_, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Waits for output up to the deadline; false at its end or the deadline.
  bool readMore(Clock::time_point deadline) {
    if (stdout_ < 0) return false;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      const int r = poll(&p, 1, pollMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      return readSome();
    }
  }

  int reap() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    closeFd(pidfd_);
    return st;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stopSignal_ = SIGKILL;
  std::string pending_;  // output read but not yet taken
};

}  // namespace qhtest
