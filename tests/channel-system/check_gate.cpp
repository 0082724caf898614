// Linked into a follower program: keeps it inside its check whether its
// server lives, as a descheduled program would stay there, for as long as
// the test holds a gate open. The client library's calls of flock and
// fcntl64 land here (a program's own definitions take the place of the C
// library's) and go on to the kernel; a check that found the server's
// creator gone then waits at the gate:
//   - flock(LOCK_EX) that took the memory's ".lock" file (the check of the
//     older build, which holds the file while it waits here),
//   - fcntl64(F_OFD_GETLK) that found the memory's ".live" file free.
// The environment names the gate: QH_CHECK_GATE, a folder (the gate is open
// while its file "hold" exists; a check waiting there says so with a file
// "in.<pid>"), and QH_CHECK_GATE_FILE, the memory's file name.
// Threads: any; each check waits on its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Whether `fd` is the server memory's file with `suffix`.
bool isGated(int fd, const char* suffix) {
  const char* file = std::getenv("QH_CHECK_GATE_FILE");
  if (!file || !std::getenv("QH_CHECK_GATE")) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash && std::string(slash + 1) == std::string(file) + suffix;
}

void waitAtGate() {
  const std::string dir = std::getenv("QH_CHECK_GATE");
  const std::string gate = dir + "/hold";
  if (access(gate.c_str(), F_OK) != 0) return;
  const std::string here = dir + "/in." + std::to_string(getpid());
  const int fd = open(here.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // Bounded, so that a test that died never leaves a follower stuck.
  const timespec step{0, 1'000'000};
  for (int i = 0; i < 120'000 && access(gate.c_str(), F_OK) == 0; ++i) nanosleep(&step, nullptr);
  unlink(here.c_str());
}

long kernelFcntl(int fd, int cmd, va_list ap) {
  void* arg = va_arg(ap, void*);
  const long r = syscall(SYS_fcntl, fd, cmd, arg);
  if (r == 0 && cmd == F_OFD_GETLK && static_cast<struct flock*>(arg)->l_type == F_UNLCK && isGated(fd, ".live"))
    waitAtGate();
  return r;
}

}  // namespace

extern "C" int flock(int fd, int op) {
  const int r = static_cast<int>(syscall(SYS_flock, fd, op));
  if (r == 0 && (op & LOCK_EX) && isGated(fd, ".lock")) waitAtGate();
  return r;
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long r = kernelFcntl(fd, cmd, ap);
  va_end(ap);
  return static_cast<int>(r);
}

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long r = kernelFcntl(fd, cmd, ap);
  va_end(ap);
  return static_cast<int>(r);
}
