// Starting programs: a detached one shares no descriptor with its caller
// but standard error, and that only where nothing waits for its end.
// Threads: test thread only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "Deadline.h"
#include "Spawn.h"
#include "TempDir.h"

namespace {

using FdMap = std::map<std::string, std::string>;

// Our standard error replaced by `fd` (-1: closed) for the life of the
// object; the test's own lines go back to the old one afterwards.
class StandardErrorAs {
 public:
  explicit StandardErrorAs(int fd) : saved_(dup(STDERR_FILENO)) {
    if (fd >= 0)
      dup2(fd, STDERR_FILENO);
    else
      close(STDERR_FILENO);
  }
  ~StandardErrorAs() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StandardErrorAs(const StandardErrorAs&) = delete;
  StandardErrorAs& operator=(const StandardErrorAs&) = delete;

 private:
  int saved_;
};

// Starts a detached sleeper while `around` holds (`around` runs the start
// it is given) and returns the descriptors it was started with: number ->
// what it names.
FdMap DetachedSleepersDescriptors(const std::function<bool(const std::function<bool()>&)>& around) {
  qhtest::TempDir dir("spawn");
  const std::string pidFile = dir.path() + "/pid";
  // The shell writes its pid (renamed into place when complete) and becomes
  // a sleeper whose descriptors are then those it was started with.
  const std::string script = "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600";
  const bool started = around([&] { return plat::spawnDetached("/bin/sh", {"sh", "-c", script, pidFile}); });
  EXPECT_TRUE(started);
  if (!started || !qhtest::waitUntil([&] { return access(pidFile.c_str(), F_OK) == 0; })) return {};
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  if (pid <= 0) return {};
  struct Killer {
    pid_t pid;
    ~Killer() { kill(pid, SIGKILL); }  // not our child: init reaps it
  } killer{pid};
  const std::string proc = "/proc/" + std::to_string(pid);
  // Asleep as sleep: past its exec and its loader, which opens libraries
  // for a moment.
  EXPECT_TRUE(qhtest::waitUntil([&] {
    std::ifstream cmd(proc + "/cmdline");
    std::string first;
    std::getline(cmd, first, '\0');
    std::ifstream stat(proc + "/stat");
    std::string pidField, comm, state;
    stat >> pidField >> comm >> state;
    return first == "sleep" && state == "S";
  }));
  FdMap fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
    fds[e.path().filename().string()] = std::filesystem::read_symlink(e.path(), ec).string();
  return fds;
}

TEST(Spawn, DetachedProgramHoldsNoneOfTheCallersDescriptors) {
  // One descriptor without close-on-exec, as a careless library leaves one,
  // and our standard error a pipe (the capture of a shell's $(...)).
  int leaked[2], capture[2];
  ASSERT_EQ(pipe(leaked), 0);
  ASSERT_EQ(pipe(capture), 0);
  const FdMap fds = DetachedSleepersDescriptors([&](const std::function<bool()>& start) {
    StandardErrorAs err(capture[1]);
    return start();
  });
  for (int fd : {leaked[0], leaked[1], capture[0], capture[1]}) close(fd);
  const FdMap expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(fds, expected);
}

// Standard error is kept where a user reads it and nothing waits for its
// end (a terminal, a file); a pipe or a socket, which a reader drains to
// its end, or a closed one, becomes /dev/null. Input and output are
// /dev/null in every case.
TEST(Spawn, DetachedProgramKeepsTheCallersTerminalOrFileAsStandardError) {
  qhtest::TempDir dir("spawn-err");
  const std::string file = dir.path() + "/errors.log";
  const int fileFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fileFd, 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const int terminalFd = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminalFd, 0);
  int pipeFds[2], sockets[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const struct {
    const char* legend;
    int fd;  // our standard error during the start; -1 closed
    std::string expected;
  } rows[] = {
      {"file", fileFd, file},
      {"terminal", terminalFd, terminal},
      {"pipe", pipeFds[1], "/dev/null"},
      {"socket", sockets[1], "/dev/null"},
      {"closed", -1, "/dev/null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    const FdMap fds = DetachedSleepersDescriptors([&](const std::function<bool()>& start) {
      StandardErrorAs err(row.fd);
      return start();
    });
    const FdMap expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", row.expected}};
    EXPECT_EQ(fds, expected);
  }
  for (int fd : {fileFd, master, terminalFd, pipeFds[0], pipeFds[1], sockets[0], sockets[1]}) close(fd);
}

}  // namespace
