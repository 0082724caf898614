// The test harness itself: what every test gets by default, and the guard
// that cleans up after a test program that was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "Deadline.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  // Adopted by an init that does not reap: a zombie has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, comm, state;
  stat >> pidField >> comm >> state;
  return state == "Z";
}

TEST(Harness, NamespaceBringsPrivateEmptyDevicePlaces) {
  std::string com;
  {
    qhtest::TestNamespace ns{"harness"};
    const char* dir = std::getenv("QUAYHOLD_COM_DIR");
    ASSERT_NE(dir, nullptr) << "a server started now would open the machine's serial ports";
    com = dir;
    EXPECT_TRUE(fs::is_directory(com));
    EXPECT_TRUE(fs::is_empty(com));
    EXPECT_EQ(com.rfind("/tmp/qh-dev-", 0), 0u) << com;
    for (const char* other : {"QUAYHOLD_HID_DIR", "QUAYHOLD_USB_SIM", "QUAYHOLD_USB_DIR"}) {
      const char* v = std::getenv(other);
      ASSERT_NE(v, nullptr) << other << ": a server started now would reach real devices";
      EXPECT_EQ(std::string(v).rfind(fs::path(com).parent_path().string(), 0), 0u) << other << "=" << v;
    }
    // A test's own COM directory is kept.
    {
      setenv("QUAYHOLD_COM_DIR", "/somewhere/own", 1);
      qhtest::TestNamespace inner{"harness"};
      EXPECT_STREQ(std::getenv("QUAYHOLD_COM_DIR"), "/somewhere/own");
      setenv("QUAYHOLD_COM_DIR", com.c_str(), 1);
    }
  }
  EXPECT_EQ(std::getenv("QUAYHOLD_COM_DIR"), nullptr);
  EXPECT_FALSE(fs::exists(com));
}

TEST(Harness, KilledTestProgramLeavesNoProcessOrFileBehind) {
  const fs::path pidFile = fs::temp_directory_path() / ("qh-victim-" + std::to_string(getpid()) + ".pid");
  // The victim is a test program of its own: it runs under its own guard,
  // not this run's.
  const std::string mark = std::getenv("QHTEST_RUN") ? std::getenv("QHTEST_RUN") : "";
  unsetenv("QHTEST_RUN");
  qhtest::ChildProcess victim({GUARD_VICTIM, pidFile.string()});
  if (!mark.empty()) setenv("QHTEST_RUN", mark.c_str(), 1);
  ASSERT_TRUE(victim.started());

  const std::string ns = victim.readLine(), com = victim.readLine(), child = victim.readLine();
  ASSERT_EQ(ns.rfind("ns /dev/shm/qh-victim-", 0), 0u) << ns;
  ASSERT_EQ(com.rfind("com /tmp/qh-dev-", 0), 0u) << com;
  ASSERT_EQ(child.rfind("child ", 0), 0u) << child;
  const fs::path nsDir = ns.substr(3), devRoot = fs::path(com.substr(4)).parent_path();
  const pid_t childPid = std::atoi(child.c_str() + 6);
  pid_t detached = 0;
  ASSERT_TRUE(qhtest::waitUntil([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> detached);
  }));
  fs::remove(pidFile);
  ASSERT_TRUE(fs::exists(nsDir) && fs::exists(devRoot));
  ASSERT_FALSE(gone(detached));

  victim.kill9();  // as CTest's time-out does: no destructor runs
  EXPECT_TRUE(qhtest::waitUntil([&] { return gone(detached) && gone(childPid); }))
      << "detached " << detached << " or child " << childPid << " still runs";
  EXPECT_TRUE(qhtest::waitUntil([&] { return !fs::exists(nsDir) && !fs::exists(devRoot); }))
      << nsDir << " or " << devRoot << " is left";
  // Nothing of the victim's survives for another test to trip on.
  if (!gone(detached)) kill(detached, SIGKILL);
  if (!gone(childPid)) kill(childPid, SIGKILL);
}

// Every test program stores settings in a configuration home of its run's
// own and has a home of its own: neither is the user's, and both go with
// the program. One that writes into its home's .config (a program started
// without the configuration home, where the user's ~/.config would take
// it) ends with status 1 and names the file.
TEST(Harness, TestProgramsKeepOutOfTheUsersHome) {
  struct Row {
    const char* where;
    int status;
  } rows[] = {{"config", 0}, {"home", 1}};
  const std::string userHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    // A test program of its own, under its own guard (as in the test above).
    const std::string mark = std::getenv("QHTEST_RUN") ? std::getenv("QHTEST_RUN") : "";
    unsetenv("QHTEST_RUN");
    qhtest::ChildOptions o;
    o.captureErrors = true;
    qhtest::ChildProcess victim({GUARD_VICTIM, "--store", r.where}, o);
    if (!mark.empty()) setenv("QHTEST_RUN", mark.c_str(), 1);
    ASSERT_TRUE(victim.started());
    const std::string home = victim.readLine(), config = victim.readLine();
    ASSERT_EQ(home.rfind("home /tmp/qh-home-", 0), 0u) << home;
    ASSERT_EQ(config.rfind("config /tmp/qh-home-", 0), 0u) << config;
    const fs::path runDir = fs::path(config.substr(7)).parent_path();
    EXPECT_EQ(fs::path(home.substr(5)).parent_path(), runDir);
    EXPECT_NE(home.substr(5), userHome);
    const std::string rest = victim.readAll();
    EXPECT_EQ(victim.waitExit(), r.status) << rest;
    EXPECT_EQ(rest.find("Qvx Quell Port Server/Victim.conf") != std::string::npos, r.status == 1) << rest;
    EXPECT_TRUE(qhtest::waitUntil([&] { return !fs::exists(runDir); })) << runDir << " is left";
  }
}

}  // namespace
