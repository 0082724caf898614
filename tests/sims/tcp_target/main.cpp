// The TCP target as a program: a peer for the port server's socket
// transport, driven by commands on its standard input (see the usage text).
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TcpTarget.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  TcpTargetOptions options;
  std::string error;
  if (!ParseTcpTargetOptions(args, options, error)) {
    std::fprintf(stderr, "tcp_target: %s\n%s", error.c_str(), TcpTargetUsage());
    return 2;
  }
  // A test that went away closes our output: end quietly at the next line.
  signal(SIGPIPE, SIG_IGN);
  const int r = RunTcpTarget(options);
  if (r != 0) std::fprintf(stderr, "tcp_target: cannot set up the connection\n");
  return r;
}
