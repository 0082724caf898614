// Threads: see Debugger.h.
#include "Debugger.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

bool debuggerAttached() {
  // The tracer's pid is the kernel's own answer to "is someone attached".
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return tracer != 0;
}

void breakIntoDebugger() {
  if (debuggerAttached()) raise(SIGTRAP);
}

}  // namespace plat
