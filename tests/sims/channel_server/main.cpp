// channel_server: a headless stand-in for the port server program, for the
// tests of programs that start the server themselves. It serves the client
// channel under "-n<name>" (default "Quayhold") with PC-simulation routing,
// ignores every other option, prints "ready <name>" once it serves, and ends
// on a client's stop request. It also ends when the namespace directory of
// $QUAYHOLD_NS_DIR disappears, so a test that failed before it could stop
// the server still leaves no process behind once it removes its directory.
// Threads: main waits; see PcSimHost.h for the rest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "PcSimHost.h"

int main(int argc, char** argv) {
  std::string name = "Quayhold";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "-n", 2) == 0 && argv[i][2] != '\0') name = argv[i] + 2;

  const char* nsDir = std::getenv("QUAYHOLD_NS_DIR");
  PcSimHost host;
  const int r = host.Start(name);
  if (r != 0) {
    std::fprintf(stderr, "channel_server: cannot serve %s (error %d)\n", name.c_str(), r);
    return 1;
  }
  std::printf("ready %s\n", name.c_str());
  std::fflush(stdout);
  for (;;) {
    if (host.WaitForQuit(std::chrono::seconds(1))) return 0;
    std::error_code ec;
    if (nsDir && *nsDir && !std::filesystem::exists(nsDir, ec)) {
      host.Stop();
      return 2;
    }
  }
}
