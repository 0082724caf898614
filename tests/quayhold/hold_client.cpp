// A client program that connects and then only waits: tests kill it to see
// what the server does with a client that vanished.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Corvane.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  VornErrorType e;
  VornClientType* c = VornConnectLocal(&e, argv[1], static_cast<VornProgramIdType>(std::strtoul(argv[2], nullptr, 0)));
  std::printf(c ? "READY\n" : "FAILED %d\n", e);
  std::fflush(stdout);
  if (!c) return 1;
  for (;;) pause();
}
