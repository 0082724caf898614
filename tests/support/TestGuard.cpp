// The run's guard, linked into every test program (see TestGuard.h). It
// starts before main: a double fork puts it outside the test's process tree,
// so CTest's kill of that tree on a time-out does not reach it, and it
// learns of the test's end from the end of a pipe only the test holds.
// Threads: the static initialiser runs before main, on the only thread.
#include "TestGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace {

const char kMark[] = "QHTEST_RUN";

// Whether process `pid` carries `mark` (NAME=value) in its environment.
bool carries(const char* pid, const std::string& mark) {
  const std::string path = std::string("/proc/") + pid + "/environ";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<std::size_t>(n));
  close(fd);
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = env.find('\0', at);
    if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// SIGKILL to every process with the run's mark; true when it found one.
bool killMarked(const std::string& mark) {
  bool found = false;
  DIR* d = opendir("/proc");
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == getpid() || !carries(e->d_name, mark)) continue;
    // A zombie still shows its environment until its parent reaps it.
    char state = 0;
    if (FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "re")) {
      if (std::fscanf(f, "%*d (%*[^)]) %c", &state) != 1) state = 0;
      std::fclose(f);
    }
    if (state == 'Z') continue;
    kill(pid, SIGKILL);
    found = true;
  }
  closedir(d);
  return found;
}

[[noreturn]] void guard(int in, const std::string& mark) {
  std::set<std::string> paths;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string path = pending.substr(1, nl - 1);
      if (pending[0] == '+') paths.insert(path);
      if (pending[0] == '-') paths.erase(path);
    }
  }
  // The test program has ended. What it started may be starting more:
  // repeat until a pass finds nothing (bounded, in case of a process we
  // may not kill).
  for (int round = 0; round < 50 && killMarked(mark); ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const std::string& p : paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  _exit(0);
}

// The program's own home and configuration home (see privateHomes).
std::string gHome;

// A file under the private home's .config was written by a program that
// ran without the configuration home this run set (started with an
// environment of its own, or told to unset it): in a run outside this
// guard it would have landed in the user's ~/.config. The test program
// fails for it.
void checkHome() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string found;
  for (fs::recursive_directory_iterator it(fs::path(gHome) / "home" / ".config", ec), end; !ec && it != end;
       it.increment(ec))
    found += "\n  " + it->path().string();
  if (!found.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nThe test wrote into its home's configuration folder, which is the user's ~/.config outside this "
                 "run (a program it started was not given XDG_CONFIG_HOME):%s\n",
                 found.c_str());
    std::fflush(stderr);
  }
  fs::remove_all(gHome, ec);
  if (!found.empty()) _exit(1);
}

// Every test program, and every program it starts, stores its settings in
// a configuration home of this run (XDG_CONFIG_HOME) and has a home of this
// run (HOME), both removed after it (by the guard too when the program is
// killed): a test leaves nothing in the user's home, and checkHome catches
// a program that bypassed the configuration home.
void privateHomes() {
  char tmpl[] = "/tmp/qh-home-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  gHome = tmpl;
  qhtest::guardPath(gHome);
  const std::string config = gHome + "/config", home = gHome + "/home";
  if (mkdir(config.c_str(), 0700) != 0 || mkdir(home.c_str(), 0700) != 0) return;
  // X clients find their authority file through HOME unless told: a test
  // on the user's display keeps reaching it.
  const char* userHome = std::getenv("HOME");
  if (!std::getenv("XAUTHORITY") && userHome) {
    const std::string auth = std::string(userHome) + "/.Xauthority";
    if (access(auth.c_str(), R_OK) == 0) setenv("XAUTHORITY", auth.c_str(), 1);
  }
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  std::atexit(checkHome);
}

struct StartGuard {
  StartGuard() {
    // A program the test started (a death test's child, a test program run
    // by a test) is covered by the guard of the run that marked it.
    if (std::getenv(kMark)) return;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const std::string mark =
        std::string(kMark) + "=" + std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const pid_t child = fork();
    if (child < 0) {
      close(p[0]);
      close(p[1]);
      return;
    }
    if (child == 0) {
      setsid();
      if (fork() != 0) _exit(0);
      // The guard holds nothing of the test's: CTest waits for its output
      // pipes to close, and only the test may hold the write end.
      const int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != p[0]) close(fd);
      guard(p[0], mark);
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    close(p[0]);
    const std::size_t eq = mark.find('=');
    setenv(kMark, mark.c_str() + eq + 1, 1);
    setenv("QHTEST_GUARD_FD", std::to_string(p[1]).c_str(), 1);
    setenv("QHTEST_GUARD_PID", std::to_string(getpid()).c_str(), 1);
    privateHomes();
  }
};

const StartGuard startGuard;

}  // namespace
