// Threads: see PeerProcess.h.
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Sys.h"

extern char** environ;

namespace plat {

// Stopping here means a dropped PeerProcess never leaves its child running or unreaped, and never
// leaves the pipe open.
PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& argv) {
  // A second Start first ends the earlier peer and closes its pipe, so that child is not left
  // running unreaped.
  Stop();
  int fds[2];
  // Both ends are close-on-exec, so the read end never reaches the child. The dup2 below gives the
  // child a copy on descriptor 1, and dup2 clears close-on-exec on that copy, so only standard
  // output carries the write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // No other descriptor of ours reaches the peer: it must not hold a lock,
  // a pty side or a listening socket of the test.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // This is not posix_spawnp, so args[0] must be a path and no PATH search is made. The child gets
  // this process's environment. The result is an error number, not errno.
  const int r = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent's copy of the write end is closed on both paths. Without that, reads would never
  // see end of file once the peer exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (r != 0) {
    ::close(fds[0]);
    return false;
  }
  pid_ = pid;
  out_ = fds[0];
  // A partial line left by an earlier peer must not be joined to this one's output.
  pending_.clear();
  return true;
}

// One deadline covers the whole call. Each ppoll waits only for the time still left, so many
// partial reads cannot stretch it past timeoutMs.
bool PeerProcess::ReadLine(std::string& line, std::uint32_t timeoutMs) {
  const auto deadline = sys::Deadline::afterMs(timeoutMs);
  for (;;) {
    // Buffered lines come first, even after the pipe has closed, so lines the peer wrote before it
    // exited are still returned. A trailing piece with no line feed is never returned.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    const std::int64_t ns = deadline.remainingNs(INT64_MAX);
    if (ns <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // For example, 1'500'000'000 ns becomes {1 s, 500'000'000 ns}.
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    // On a time-out or an interruption, the loop measures the time left again; once it reaches
    // zero, the call returns false.
    if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
    char buf[512];
    const ssize_t k = ::read(out_, buf, sizeof buf);
    if (k > 0) {
      pending_.append(buf, std::size_t(k));
    } else if (k == 0 || errno != EINTR) {
      ::close(out_);
      out_ = -1;
    }
  }
}

int PeerProcess::Stop(std::uint32_t graceMs) {
  int status = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = sys::Deadline::afterMs(graceMs);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // r == 0 means the child is still running. r < 0 with any error other than EINTR ends the
      // wait, and status then stays -1.
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (deadline.passed()) {
        ::kill(pid_, SIGKILL);
        // After SIGKILL this waitpid blocks, with no WNOHANG, until the killed child is reaped.
        sys::retry([&] { return ::waitpid(pid_, &status, 0); });
        break;
      }
      // With the default grace of 2000 ms, this polls about 400 times at most before SIGKILL.
      sys::sleepNs(5'000'000);
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return status;
}

}  // namespace plat
