// How a benchmark starts its Quayhold program: in its own folder, stopped
// as a user ends it, its standard error written to a file in that folder.
// Its lines there ("Quayhold: message log ...") would otherwise land in the
// middle of the benchmark's tables; a server that did not come up is told
// with what it said.
// Threads: any.
#pragma once

#include <signal.h>

#include <fstream>
#include <string>

#include "ChildProcess.h"

namespace qhbench {

inline std::string serverErrorsFile(const std::string& dir) { return dir + "/Quayhold.err"; }

inline qhtest::ChildOptions serverOptions(const std::string& dir) {
  return {.cwd = dir, .captureOutput = false, .errorsTo = serverErrorsFile(dir), .stopSignal = SIGTERM};
}

// What the server wrote to its standard error, as " (it said: ...)", or
// nothing.
inline std::string serverSaid(const std::string& dir) {
  std::ifstream in(serverErrorsFile(dir));
  std::string all;
  for (std::string line; std::getline(in, line);) all += (all.empty() ? "" : "; ") + line;
  return all.empty() ? "" : " (it said: " + all + ")";
}

}  // namespace qhbench
