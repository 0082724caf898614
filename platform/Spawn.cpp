// Threads: any. Between fork and exec only async-signal-safe calls are made,
// since the caller may have other threads.
#include "Spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// and SIGPIPE and SIGXFSZ at their defaults, whatever the calling program
// had set (an ignored signal stays ignored across exec).
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
}

// A descriptor that is not one of 0 to 2: the child puts /dev/null there,
// which must not land on the descriptor it still needs (when the caller
// runs with one of them closed, a new descriptor takes its number).
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Whether a program that outlives us may keep our standard error: a
// terminal or a file (a log), where its lines reach the user and nothing
// waits for the end of what is written. A pipe or a socket has a reader
// that waits for its end (a shell's $(...)), and a closed one nothing.
bool standardErrorMayOutliveUs() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
}

long maxDescriptors() {
  rlimit lim{};
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur)
                                                                               : 4096;
}

// Starting one program: everything the child needs is prepared before the
// fork, since between fork and exec only async-signal-safe calls are made.
// A failed chdir or exec comes back through the report pipe; a successful
// exec closes it (close-on-exec), which the parent reads as end of file.
class Exec {
 public:
  Exec(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
       const std::vector<std::string>* env = nullptr)
      : path_(path), cwd_(cwd), maxFd_(maxDescriptors()) {
    for (const std::string& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    if (env) {
      for (const std::string& e : *env) envp_.push_back(const_cast<char*>(e.c_str()));
      envp_.push_back(nullptr);
    }
  }
  ~Exec() { closeReport(); }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;
  bool openReport() {
    if (pipe2(report_, O_CLOEXEC) != 0) return false;
    for (int& fd : report_) fd = aboveStandard(fd);
    if (report_[0] >= 0 && report_[1] >= 0) return true;
    closeReport();
    return false;
  }
  // For a detached program: /dev/null as its standard input and output,
  // and as its standard error unless ours may be kept; opened before the
  // fork.
  // `errorFd` (0 or more) becomes its standard error instead.
  bool openNull(int errorFd) {
    null_ = aboveStandard(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (errorFd >= 0) {
      error_ = fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
      if (error_ < 0) return false;
    } else {
      keepErrors_ = standardErrorMayOutliveUs();
    }
    return null_ >= 0;
  }
  void closeReport() {
    for (int* fd : {&report_[0], &report_[1], &null_, &error_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  // In the child: becomes the program, or reports why not and ends.
  [[noreturn]] void become() const {
    // dup2 clears close-on-exec on the copies; the original goes below.
    if (null_ >= 0)
      for (int fd = 0; fd <= (keepErrors_ ? 1 : 2); ++fd) dup2(null_, fd);
    if (keepErrors_) fcntl(STDERR_FILENO, F_SETFD, 0);  // kept across the exec even if ours is close-on-exec
    if (error_ >= 0) dup2(error_, STDERR_FILENO);
    closeInherited(report_[1], maxFd_);
    resetSignals();
    if (cwd_.empty() || chdir(cwd_.c_str()) == 0) {
      if (envp_.empty()) execv(path_.c_str(), argv_.data());
      else execve(path_.c_str(), argv_.data(), envp_.data());
    }
    const int err = errno;
    (void)!write(report_[1], &err, sizeof err);
    _exit(127);
  }
  // In the parent, after the fork: whether the exec happened.
  bool execSucceeded() {
    close(report_[1]);
    report_[1] = -1;
    int err = 0;
    const ssize_t n = sys::retry([&] { return read(report_[0], &err, sizeof err); });
    closeReport();
    return n == 0;
  }

 private:
  const std::string& path_;
  const std::string& cwd_;
  const long maxFd_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;  // empty: ours
  int report_[2] = {-1, -1};
  int null_ = -1;
  int error_ = -1;  // the given standard error, above 0 to 2
  bool keepErrors_ = false;
};

}  // namespace

bool spawnDetached(const std::string& path, const std::vector<std::string>& args, const std::string& cwd,
                   int errorFd, const std::vector<std::string>* env) {
  if (path.empty() || args.empty()) return false;
  Exec exec(path, args, cwd, env);
  if (!exec.openReport()) return false;
  if (!exec.openNull(errorFd)) {
    exec.closeReport();
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    exec.closeReport();
    return false;
  }
  if (child == 0) {
    // Intermediate child: start the program and leave at once, so the
    // program is adopted by init and never becomes our zombie.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) exec.become();
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  sys::retry([&] { return waitpid(child, &status, 0); });
  const bool ran = exec.execSucceeded();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran;
}

RunStatus runAndWait(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  RunStatus result;
  if (path.empty() || args.empty()) return result;
  Exec exec(path, args, cwd);
  if (!exec.openReport()) return result;
  const pid_t child = fork();
  if (child < 0) {
    exec.closeReport();
    return result;
  }
  if (child == 0) exec.become();
  const bool ran = exec.execSucceeded();
  int status = 0;
  if (sys::retry([&] { return waitpid(child, &status, 0); }) != child || !ran) return result;
  result.started = true;
  result.exited = WIFEXITED(status);
  if (result.exited) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace plat
