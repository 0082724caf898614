// The counter library's exports against a real Quayhold: the server in a
// private namespace and working directory, the stand-in instrument as its
// PC-simulation target, VORN pointing at the built server, the default
// error handler recording, and one instance made with FreqCntIntf_Init.
// Threads: the test thread; the recorders take calls from any thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Deadline.h"
#include "InstrumentPeer.h"
#include "ServerReady.h"
#include "Tachyra.h"
#include "TestNamespace.h"
#include "TestGuard.h"

namespace apitest {

// One error report (default handler: InstNo 0 and no instance name).
struct Report {
  unsigned InstNo;
  unsigned ErrNo;
  std::string Function;
  std::string Text;
};

// The reports of the whole test process.
class Reports {
 public:
  static void Default(std::uint8_t errNo, const char* function, const char*, std::uint32_t, const char* text) {
    Add({0, errNo, function, text});
  }
  static void Instance(std::uint8_t instNo, std::uint8_t errNo, const char*, const char* function, const char*,
                       std::uint32_t, const char* text) {
    Add({instNo, errNo, function, text});
  }
  static std::vector<Report> Take() {
    std::lock_guard<std::mutex> g(Lock());
    return std::exchange(List(), {});
  }

 private:
  static void Add(Report r) {
    std::lock_guard<std::mutex> g(Lock());
    List().push_back(std::move(r));
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Report>& List() {
    static std::vector<Report> l;
    return l;
  }
};

class ApiRig : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/qh-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    qhtest::guardPath(dir);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("VORN", QUAYHOLD_BIN, 1);
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.captureOutput = false;
    o.stopSignal = SIGTERM;
    ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"}, o));
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
    ASSERT_TRUE(peer.Start(name));
    FreqCntIntf_InstallDefaultErrorHandler(Reports::Default);
    ASSERT_EQ(FreqCntIntf_Init(&inst, "rig", name.c_str(), 0, kWaitMs), 0);
    ASSERT_NE(inst, 0);
    FreqCntIntf_InstallErrorHandler(inst, Reports::Instance);
    ASSERT_TRUE(FreqCntIntf_GetThisInstanceInfo(inst, &pid, nullptr, nullptr, nullptr, nullptr, nullptr));
    peer.Clear();  // Init's version request
    Reports::Take();
  }
  void TearDown() override {
    // The library lives on with the test process: leave no instance behind.
    if (inst && FreqCntIntf_GetThisInstanceInfo(inst, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      FreqCntIntf_DeleteInstance(inst, 0);
    peer.Stop();
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Long enough for a loaded machine; the time-out tests set their own.
  static constexpr std::uint32_t kWaitMs = 20000;

  qhtest::TestNamespace ns{"api"};
  std::string dir;
  std::string name = "ApiTest" + std::to_string(getpid());
  qhtest::ChildProcess server;
  InstrumentPeer peer;
  std::uint8_t inst = 0;
  std::uint8_t pid = 0;
};

}  // namespace apitest
