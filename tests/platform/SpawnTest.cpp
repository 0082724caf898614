// Starting programs: a detached one shares no descriptor with its caller,
// not even standard input, output and error.
// Threads: test thread only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Deadline.h"
#include "Spawn.h"
#include "TempDir.h"

namespace {

TEST(Spawn, DetachedProgramHoldsNoneOfTheCallersDescriptors) {
  qhtest::TempDir dir("spawn");
  const std::string pidFile = dir.path() + "/pid";
  // One descriptor without close-on-exec, as a careless library leaves one.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  // The shell writes its pid (renamed into place when complete) and becomes
  // a sleeper whose descriptors are then those it was started with.
  const std::string script = "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600";
  const bool started = plat::spawnDetached("/bin/sh", {"sh", "-c", script, pidFile});
  close(leaked[0]);
  close(leaked[1]);
  ASSERT_TRUE(started);
  ASSERT_TRUE(qhtest::waitUntil([&] { return access(pidFile.c_str(), F_OK) == 0; }));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  struct Killer {
    pid_t pid;
    ~Killer() { kill(pid, SIGKILL); }  // not our child: init reaps it
  } killer{pid};
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  // The exec into the sleeper has happened once its command line is sleep's.
  ASSERT_TRUE(qhtest::waitUntil([&] {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(cmd, first, '\0');
    return first == "sleep";
  }));
  std::map<std::string, std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fdDir, ec))
    fds[e.path().filename().string()] = std::filesystem::read_symlink(e.path(), ec).string();
  const std::map<std::string, std::string> expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(fds, expected);
}

}  // namespace
