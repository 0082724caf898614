// What the counter library's system tests share: a real Quayhold in a
// private namespace and working directory, counter_target playing the
// instrument (commands on its standard input, one reply line each), VORN
// pointing at the built server, and recorders for the library's callbacks.
// Threads: the test thread; the recorders take calls from any thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Deadline.h"
#include "ServerReady.h"
#include "TestNamespace.h"
#include "TestGuard.h"

namespace countertest {

inline constexpr unsigned kTargetPid = 0x05;

// What callbacks saw, kept for the whole test process (callbacks are plain
// functions): one list per recorded type, filled from any thread.
template <class T>
class Recorded {
 public:
  static void Add(T v) {
    std::lock_guard<std::mutex> g(lock());
    list().push_back(std::move(v));
    cv().notify_all();
  }
  static std::vector<T> Take() {
    std::lock_guard<std::mutex> g(lock());
    return std::exchange(list(), {});
  }
  static std::size_t Size() {
    std::lock_guard<std::mutex> g(lock());
    return list().size();
  }
  // Waits until `n` entries are there (or the wait limit passes); a copy.
  static std::vector<T> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(lock());
    cv().wait_for(g, qhtest::kWaitLimit, [&] { return list().size() >= n; });
    return list();
  }
  // Waits until `v` is there (or the wait limit passes); whether it is.
  static bool WaitForValue(const T& v) {
    std::unique_lock<std::mutex> g(lock());
    return cv().wait_for(g, qhtest::kWaitLimit,
                         [&] { return std::find(list().begin(), list().end(), v) != list().end(); });
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<T>& list() {
    static std::vector<T> l;
    return l;
  }
};

// A report that reached the default error handler.
struct Report {
  unsigned ErrNo;
  std::string Function;
  std::string Text;
};

struct Reports : Recorded<Report> {
  static void Handler(std::uint8_t errNo, const char* function, const char*, std::uint32_t, const char* text) {
    Add({errNo, function, text});
  }
};

// A scratch working directory the process moves into (the traffic log and
// the server's logs land there) and leaves again.
class WorkDir {
 public:
  WorkDir() {
    char tmpl[] = "/tmp/qh-counter-XXXXXX";
    path_ = mkdtemp(tmpl);
    qhtest::guardPath(path_);
    char* cwd = getcwd(nullptr, 0);
    old_ = cwd ? cwd : "/";
    std::free(cwd);
    if (chdir(path_.c_str()) != 0) path_.clear();
  }
  ~WorkDir() {
    if (chdir(old_.c_str()) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

// Quayhold and counter_target, started for one test and stopped with it.
class CounterRig : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a target that died fails a write, not the test process
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
    setenv("VORN", QUAYHOLD_BIN, 1);
    // A private, empty COM directory: no COM port of this machine is touched.
    const std::string comDir = work.path() + "/com";
    std::filesystem::create_directory(comDir);
    setenv("QUAYHOLD_COM_DIR", comDir.c_str(), 1);
    server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"}, serverOptions());
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
    target.start({COUNTER_TARGET, "-n" + name, "-p" + std::to_string(kTargetPid), "-claim"});
    ASSERT_TRUE(target.started());
    ASSERT_EQ(target.readLine(), "ready 5");
  }

  static qhtest::ChildOptions serverOptions() {
    qhtest::ChildOptions o;
    o.stopSignal = SIGTERM;
    return o;
  }

  // One command to the instrument and its reply line.
  std::string Target(const std::string& command) {
    if (!target.writeLine(command)) return "(target gone)";
    return target.readLine();
  }

  qhtest::TestNamespace ns{"counter"};
  WorkDir work;
  std::string name = "CntTest" + std::to_string(getpid());
  qhtest::ChildProcess server;
  qhtest::ChildProcess target;
};

}  // namespace countertest
