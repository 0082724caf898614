// Threads: installed once; the handler only writes one byte (async-signal-safe).
// The watcher thread is detached and ends with the process.
#include "Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <thread>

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

void watchTerminationSignals(std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onSignal = std::move(onSignal)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal(sig);
  }).detach();
}

void ignoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

void dieOfSignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached unless the signal is ignored from outside
}

}  // namespace plat
