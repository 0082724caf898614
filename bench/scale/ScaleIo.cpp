// Threads: see ScaleIo.h.
#include "ScaleIo.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

namespace scaleio {

namespace {

// Set only by onInterrupt and never cleared, so once SIGINT or SIGTERM arrives every later
// pauseUnlessInterrupted returns false at once.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

// Abstract names begin with a NUL byte and are as long as given, not
// NUL-terminated.
bool address(const std::string& name, sockaddr_un& a, socklen_t& len) {
  // The extra byte is the leading NUL that marks the abstract namespace, so a name must leave one
  // byte of sun_path free.
  if (name.size() + 1 > sizeof a.sun_path) return false;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The length covers only the family, the NUL and the name: for "p3" it is the sun_path offset
  // plus 3, so the zeroed tail is not part of the name.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

int listenAt(const std::string& name) {
  sockaddr_un a;
  socklen_t len;
  if (!address(name, a, len)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTo(const std::string& name) {
  sockaddr_un a;
  socklen_t len;
  if (!address(name, a, len)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  while ((r = connect(fd, reinterpret_cast<sockaddr*>(&a), len)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int acceptOne(int listenFd) {
  int fd;
  while ((fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

bool writeAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into a failed send (false) instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure too, so the loop cannot spin without progress.
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

long readSome(int fd, void* p, std::size_t n) {
  ssize_t r;
  while ((r = read(fd, p, n)) < 0 && errno == EINTR) {
  }
  return r;
}

void closeFd(int fd) {
  // Negative descriptors, such as the -1 of a failed call, are ignored.
  if (fd >= 0) close(fd);
}

bool waitReadable(const std::vector<int>& fds, std::vector<bool>& ready) {
  pollfd p[8];
  // More than the eight slots is refused before `ready` is touched.
  if (fds.size() > 8) return false;
  for (std::size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
  int r;
  while ((r = poll(p, fds.size(), -1)) < 0 && errno == EINTR) {
  }
  if (r < 0) return false;
  ready.assign(fds.size(), false);
  // revents also carries POLLHUP and POLLERR, so a descriptor that ended counts as ready and its
  // next read returns 0 or -1.
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = p[i].revents != 0;
  return true;
}

bool LineReader::Pump(std::vector<std::string>& lines) {
  char buf[256];
  const long n = readSome(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  partial_.append(buf, static_cast<std::size_t>(n));
  // Each complete line is handed over without its newline and erased with it: "go\nmea" yields
  // "go" and keeps "mea" for the next read.
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
    lines.push_back(partial_.substr(0, nl));
  return true;
}

unsigned usableCpus() {
  cpu_set_t set;
  // Falls back to hardware_concurrency when the affinity query fails.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : std::thread::hardware_concurrency();
}

void catchInterrupts() {
  // No SA_RESTART: the sleep must end on the signal.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool pauseUnlessInterrupted(double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  // For example, 2.5 seconds becomes {2, 500000000}.
  timespec left{whole, static_cast<long>((seconds - double(whole)) * 1e9)};
  // nanosleep leaves the remaining time in `left`, so an interruption by another signal resumes
  // the rest of the pause, while the flag ends it.
  while (!interrupted && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return !interrupted;
}

}  // namespace scaleio
