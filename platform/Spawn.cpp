// Threads: any. Between fork and exec only async-signal-safe calls are made,
// since the caller may have other threads.
#include "Spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "Sys.h"

namespace plat {

namespace {

// Closes every descriptor from 3 on except `keep`.
void closeInherited(int keep, long maxFd) {
#ifdef SYS_close_range
  if (keep > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0 &&
      syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0)
    return;
#endif
  // Kernels or emulators without close_range: close one by one.
  for (long fd = 3; fd < maxFd; ++fd)
    if (fd != keep) close(static_cast<int>(fd));
}

// In a fresh child before exec: the program starts with no signal blocked
// and SIGPIPE at its default, whatever the calling thread had set.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

long maxDescriptors() {
  rlimit lim{};
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur)
                                                                               : 4096;
}

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

bool spawnDetached(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  if (path.empty() || args.empty()) return false;
  std::vector<char*> argv = argvOf(args);
  const long maxFd = maxDescriptors();

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it (close-on-exec), which the parent reads as end of file.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    // Intermediate child: start the program and leave at once, so the
    // program is adopted by init and never becomes our zombie.
    close(report[0]);
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      closeInherited(report[1], maxFd);
      resetSignals();
      if (cwd.empty() || chdir(cwd.c_str()) == 0) execv(path.c_str(), argv.data());
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  sys::retry([&] { return waitpid(child, &status, 0); });
  int err = 0;
  const ssize_t n = sys::retry([&] { return read(report[0], &err, sizeof err); });
  close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

RunStatus runAndWait(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  RunStatus result;
  if (path.empty() || args.empty()) return result;
  std::vector<char*> argv = argvOf(args);
  const long maxFd = maxDescriptors();
  // As above: a failed chdir or exec comes back through the pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return result;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (child == 0) {
    closeInherited(report[1], maxFd);
    resetSignals();
    if (cwd.empty() || chdir(cwd.c_str()) == 0) execv(path.c_str(), argv.data());
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int err = 0;
  const ssize_t n = sys::retry([&] { return read(report[0], &err, sizeof err); });
  close(report[0]);
  int status = 0;
  if (sys::retry([&] { return waitpid(child, &status, 0); }) != child) return result;
  if (n != 0) return result;  // chdir or exec failed: the program never ran
  result.started = true;
  result.exited = WIFEXITED(status);
  if (result.exited) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace plat
