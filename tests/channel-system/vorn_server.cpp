// The channel server alone in a process of its own, for the tests that kill
// a server: it serves the given name through the loopback router, says
// "READY" once clients can connect, and serves until its standard input
// closes (the test ends) or it is killed.
//
//   vorn_server <server name>
//
// Exit codes: 0 input closed, 1 bad arguments or the start failed.
// Threads: main, plus the channel host's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ChannelHost.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <server name>\n", argv[0]);
    return 1;
  }
  ChannelHost host;
  if (const int r = host.Start(argv[1]); r != 0) {
    std::printf("FAIL %d\n", r);
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  char c;
  for (;;) {
    const ssize_t n = read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  host.Stop();
  return 0;
}
