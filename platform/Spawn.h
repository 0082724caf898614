// Starting another program: an argument vector, never a shell, and no
// inherited descriptors, so a started server holds none of our locks.
// Threads: any.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Starts `path` with `args` (args[0] is the program's own name) as a
// detached process: the caller neither waits for it nor keeps a handle, and
// no zombie is left behind. Its standard input and output are /dev/null: a
// program that outlives its caller must not keep the caller's output open,
// or whoever reads that output (a shell's $(...)) waits for its end. Its
// standard error is the caller's when that is a terminal or a file, so that
// what it says there reaches the user; a pipe or a socket (a reader that
// waits for the end) becomes /dev/null too. It shares no other descriptor
// with the caller. False when the program could not be started.
// `cwd`, when given, becomes the program's working directory. `errorFd`,
// when given (0 or more), becomes its standard error instead: a pipe whose
// reader decides what of it the user sees. `env`, when given, is its whole
// environment instead of ours.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args, const std::string& cwd = {},
                   int errorFd = -1, const std::vector<std::string>* env = nullptr);

// How a program run to its end finished.
struct RunStatus {
  bool started = false;  // false: not found, not executable, or `cwd` unusable
  bool exited = false;   // ended through exit (false: killed by a signal)
  int exitCode = -1;     // the exit status when `exited`
  int signal = 0;        // the signal that ended it otherwise
};

// Starts `path` with `args` in `cwd` (empty: ours) with no descriptor but
// 0 to 2 inherited, and waits for its end. The path is taken as given: no
// PATH search, so a relative name never finds a program by accident.
RunStatus runAndWait(const std::string& path, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace plat
