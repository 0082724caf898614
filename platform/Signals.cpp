// Threads: installed once; the handler only writes one byte (async-signal-safe).
#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace plat {

namespace {
int writeEnd = -1;

void onSignal(int) {
  const char c = 1;
  (void)!write(writeEnd, &c, 1);
}
}  // namespace

int terminationSignalFd() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  writeEnd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  return fds[0];
}

}  // namespace plat
