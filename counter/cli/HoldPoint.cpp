// Threads: see HoldPoint.h.
#include "HoldPoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

void HoldPoint(const char* point) {
  const char* dir = std::getenv("COUNTER_CLI_HOLD_DIR");
  if (!dir || !*dir) return;
  const std::string path = std::string(dir) + "/" + point;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // The open returns once the test holds the other end; the reads end when
  // it lets go.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}
