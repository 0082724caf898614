// Threads: see BareTcp.h.
#include "BareTcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace baretcp {

namespace {
// Both ends send small messages at once, as the port server's sockets do.
void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

int listenLoopback(std::uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port at bind; getsockname below reads the chosen one back
  // into `a`.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // A backlog of 1 is enough for the one connection expected; if socket() failed, fd is -1 and
  // closeFd skips it.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closeFd(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int acceptOne(int listenFd) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  // The accepted end gets TCP_NODELAY too, so small messages go out at once in both directions.
  if (fd >= 0) noDelay(fd);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    closeFd(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    // With MSG_NOSIGNAL, a vanished peer fails the send with an error instead of raising SIGPIPE.
    const ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A short send moves the cursor on and loops; zero or an error other than EINTR gives false.
    if (w <= 0) return false;
    b += w;
    n -= std::size_t(w);
  }
  return true;
}

bool readAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed before n bytes came, so this reports failure.
    if (r <= 0) return false;
    b += r;
    n -= std::size_t(r);
  }
  return true;
}

void closeFd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace baretcp
