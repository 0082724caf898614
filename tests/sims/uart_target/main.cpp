// The target simulator as a program: a peer for the port server on a
// pseudo-terminal linked as COM<n>. Prints one ready line, serves until
// SIGTERM or SIGINT, removes its link and prints its counts.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SimMain.h"
#include "UartTarget.h"

int main(int argc, char** argv) {
  UartTargetOptions options;
  if (!qhtest::ParseSimCommandLine(argc, argv, "uart_target", UartTargetUsage(), ParseUartTargetOptions, options))
    return 2;
  // Blocked before the line thread starts, so that only sigwait sees them.
  const sigset_t set = qhtest::BlockStopSignals();

  UartTarget target;
  if (!target.Start(options)) {
    std::fprintf(stderr, "uart_target: cannot create COM%u in %s\n", options.Port, options.ComDir.c_str());
    return 1;
  }
  std::printf("READY COM%u %s\n", options.Port, target.LinkPath().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  const auto s = target.Snapshot();
  target.Stop();
  std::printf("STATS frames=%d bad=%d dropped=%d packets=%d answers=%d confirms=%d setups=%d rejects_in=%d "
              "rejects_out=%d resent=%d\n",
              s.FramesIn, s.BadChecksums, s.Dropped, s.PacketsIn, s.Answers, s.Confirms, s.LinkSetUps, s.RejectsIn,
              s.RejectsOut, s.Resent);
  return 0;
}
