// The start of a peer simulator's main(): its command line parsed (a usage
// error printed under the program's name) and its stop signals blocked.
// Threads: the main thread, before any other starts.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qhtest {

// -h or --help anywhere on the command line: the usage on standard output
// and the end of the program (status 0), before anything starts.
inline void ExitOnHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf("usage: %s", usage);
      std::exit(0);
    }
  }
}

// Parses argv with `parse(args, options, error)`; on failure prints
// "<name>: <error>" and the usage text to standard error and returns false.
// Help ends the program as ExitOnHelp says.
template <class Options, class Parse>
bool ParseSimCommandLine(int argc, char** argv, const char* name, const char* usage, Parse parse, Options& options) {
  ExitOnHelp(argc, argv, usage);
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  if (parse(args, options, error)) return true;
  std::fprintf(stderr, "%s: %s\nusage: %s", name, error.c_str(), usage);
  return false;
}

// Blocks SIGTERM and SIGINT for this thread and every thread it starts
// later, so that only the set returned (waited on, or read via a signalfd)
// sees them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace qhtest
