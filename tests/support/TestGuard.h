// Paths a test must not leave behind even when it is killed (by its CTest
// time-out, say) before its destructors run. Every test program links the
// run's guard (TestGuard.cpp): a process outside the test's process tree
// that, once the test program has ended however it ended, kills every
// process the test started (detached servers included; they carry the
// run's mark QHTEST_RUN in their environment) and removes the paths still
// registered here. It also gives the test program, and all it starts, a
// home and a configuration home (HOME, XDG_CONFIG_HOME) of the run's own,
// so no test writes into the user's home; a program that writes into the
// run's HOME/.config all the same (it was started without the
// configuration home) fails the test program at its end.
// Threads: any; each call is one atomic pipe write.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qhtest {

namespace detail {
// The guard's pipe, when this process is the guarded test program itself
// (children inherit the variables but not the descriptor).
inline int guardFd() {
  const char* fd = std::getenv("QHTEST_GUARD_FD");
  const char* pid = std::getenv("QHTEST_GUARD_PID");
  if (!fd || !pid || std::atol(pid) != static_cast<long>(getpid())) return -1;
  return std::atoi(fd);
}
inline void tell(char op, const std::string& path) {
  const int fd = guardFd();
  // One line per write, below PIPE_BUF, so lines of several threads never mix.
  if (fd < 0 || path.empty() || path.size() > 1000 || path.find('\n') != std::string::npos) return;
  const std::string line = op + path + '\n';
  (void)!write(fd, line.data(), line.size());
}
}  // namespace detail

// `path` (a file or a directory tree) is removed by the guard if the test
// program ends while it is still registered.
inline void guardPath(const std::string& path) { detail::tell('+', path); }
// The test removed it itself.
inline void unguardPath(const std::string& path) { detail::tell('-', path); }

}  // namespace qhtest
