// Threads: any. See RawIpc.h.
#include "RawIpc.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdio>
#include <utility>

#include "BenchIo.h"

extern char** environ;

namespace rawipc {

// Returns with words null when memfd_create or ftruncate fails; the memfd is close-on-exec, so it
// reaches a child only through the dup2 onto descriptor 3 in spawn.
SharedPage makeSharedPage() {
  SharedPage p;
  p.fd = memfd_create("channel_bench", MFD_CLOEXEC);
  if (p.fd < 0 || ftruncate(p.fd, 4096) != 0) return p;
  p.words = mapPage(p.fd);
  return p;
}

std::uint32_t* mapPage(int fd) {
  // MAP_SHARED makes stores visible to every process mapping the same descriptor; null on failure.
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return m == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(m);
}

void futexWait(std::uint32_t* word, std::uint32_t expected) {
  // The kernel sleeps only while *word still equals expected, so a store made between the caller's
  // load and this call is not missed; callers loop, re-reading the word.
  syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futexWake(std::uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

bool socketPair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

void closeFd(int fd) {
  if (fd >= 0) close(fd);
}

std::string Helper::readLine() {
  std::string line;
  char c;
  // Reads one byte at a time so nothing past the newline is consumed; a partial line is returned
  // at end of output.
  while (benchio::readAll(out, &c, 1)) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void Helper::stop() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  wait();
}

int Helper::wait() {
  int st = 0;
  // Retries when a signal interrupts waitpid.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  closeFd(std::exchange(out, -1));
  // A child killed by SIGKILL (9) yields 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Helper spawn(const std::vector<std::string>& argv, int fdAs3) {
  Helper h;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return h;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (fdAs3 >= 0) posix_spawn_file_actions_adddup2(&fa, fdAs3, 3);
  // Only descriptors 0-2, and 3 when handed over, stay open in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, fdAs3 >= 0 ? 4 : 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the write end so readLine sees end of output once the child exits.
  close(out[1]);
  h.pid = pid;
  h.out = out[0];
  return h;
}

std::string selfExe() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not terminate the string, so n gives the length; a failure yields "".
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Helper spawnSelf(std::vector<std::string> args, int fdAs3) {
  args.insert(args.begin(), selfExe());
  Helper h = spawn(args, fdAs3);
  // A copy that exits before READY gives "", so it is killed and reaped, leaving pid -1.
  if (h.pid > 0 && h.readLine() != "READY") h.stop();
  return h;
}

void sayReady() {
  std::printf("READY\n");
  std::fflush(stdout);
}

int futexPongRole() {
  std::uint32_t* w = mapPage(3);
  if (!w) return 2;
  std::atomic_ref<std::uint32_t> word(*w);
  sayReady();
  for (;;) {
    std::uint32_t v;
    while ((v = word.load()) != 1) {
      if (v == 3) return 0;
      // Passing v sleeps only while the word still holds v; a 3 ends the role with 0.
      futexWait(w, v);
    }
    word.store(2);
    futexWake(w);
  }
}

}  // namespace rawipc
