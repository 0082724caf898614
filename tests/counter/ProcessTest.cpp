// The core in programs of its own, which end (and so unload it) when their
// commands are done: the port server is stopped at unload only when an
// instance was deleted with the stop flag and no other program is
// connected; a library with no server to talk to starts the one VORN names;
// and the 32-bit build does the same under qemu-i386 with libCorvane.so.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Corvane.h"
#include "CorvaneLink.h"
#include "CounterCalls.h"
#include "CounterRig.h"
#include "NamedObjects.h"
#include "Processes.h"
#include "TempDir.h"
#include "VornShm.h"

namespace {

using namespace countertest;

std::vector<std::string> Lines(qhtest::ChildProcess& p) {
  std::vector<std::string> out;
  std::istringstream in(p.readAll());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class CounterProcess : public CounterRig {
 protected:
  // Runs the probe to its end; its output lines.
  std::vector<std::string> Probe(std::vector<std::string> commands, bool m32 = false) {
    std::vector<std::string> argv;
    if (m32) argv.push_back(QEMU_I386);
    argv.push_back(m32 ? COUNTER_PROBE32 : COUNTER_PROBE64);
    argv.push_back(name);
    argv.insert(argv.end(), commands.begin(), commands.end());
    qhtest::ChildProcess p(argv);
    EXPECT_EQ(p.waitExit(), 0);
    return Lines(p);
  }
};

TEST_F(CounterProcess, ServerKeepsRunningWhileAnotherProgramIsConnected) {
  const auto out = Probe({"create", "ping:1", "temp:1", "delete:1:1"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u);
  EXPECT_EQ(out[1], "ping 1");
  EXPECT_EQ(out[2], "temp 91 72 01 00 17");
  EXPECT_EQ(out[3], "delete 1");
  // counter_target is still connected: the stop flag does not stop the server.
  EXPECT_TRUE(qhtest::serverReady(name));
  EXPECT_EQ(Target("get accessmode"), "0");
}

TEST_F(CounterProcess, LiveInstanceAtUnloadKeepsTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  // Instance 1 deleted with the stop flag, instance 2 still live: 1's
  // connection goes first, while 2's still counts.
  const auto out = Probe({"create", "create", "delete:1:1"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "delete 1");
  EXPECT_TRUE(qhtest::serverReady(name));
}

TEST_F(CounterProcess, LiveInstanceAtTheEndDeliversNothingOnceTheEndBegins) {
  // Indications every 2 ms keep the receive thread busy up to the end.
  ASSERT_EQ(Target("set rate 2"), "ok");
  const auto out = Probe({"create", "freerun:1"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "freerun 1");
  EXPECT_EQ(out[2], "late 0") << "the receive thread went on delivering while the host's objects were destroyed";
}

TEST_F(CounterProcess, DeletedWithStopFlagAndAloneStopsTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  const auto out = Probe({"create", "delete:1:1"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(server.waitExit(), 0);
}

TEST_F(CounterProcess, DeletedWithoutStopFlagLeavesTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  Probe({"create", "delete:1:0"});
  EXPECT_TRUE(qhtest::serverReady(name));
}

// The server killed under four connections, two of them of instances
// deleted with the stop flag: the program's end tears them down without
// asking the dead server anything (each request used to wait 2 s for it,
// 10 s for these four).
TEST_F(CounterProcess, EndAfterTheServerWasKilledAsksItNothing) {
  qhtest::ChildProcess p({COUNTER_PROBE64, name, "create", "create", "create", "create", "delete:1:1", "delete:2:1",
                          "wait"});
  for (const char* want : {"inst 1 ", "inst 2 ", "inst 3 ", "inst 4 "})
    ASSERT_EQ(p.readLine().rfind(want, 0), 0u) << want;
  ASSERT_EQ(p.readLine(), "delete 1");
  ASSERT_EQ(p.readLine(), "delete 1");
  ASSERT_EQ(p.readLine(), "waiting");
  server.kill9();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.writeLine("go"));
  EXPECT_EQ(p.readLine(), "go");
  EXPECT_EQ(p.waitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1)) << "the end waited for the dead server";
}

TEST_F(CounterProcess, ThirtyTwoBitBuildUnderQemu) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 is needed (qemu-user)";
  const auto out = Probe({"create", "ping:1", "temp:1", "lib:" TACHYRA32_PATH, "delete:1:1"}, true);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u);
  EXPECT_EQ(out[1], "ping 1");
  EXPECT_EQ(out[2], "temp 91 72 01 00 17");
  EXPECT_EQ(out[3], "lib 1234");
  EXPECT_EQ(out[4], "delete 1");
}

// Asks the server of the name to stop: the way to stop one that is
// nobody's child (one a library started).
void RequestStop(const std::string& name) {
  VornErrorType e;
  VornProgramIdType pid;
  if (VornClientType* c = VornConnectLocalAutoPid(&e, name.c_str(), &pid)) {
    VornStopServer(c);
    VornDisconnect(c);
  }
}

// The same, and true once its name is free.
bool StopByRequest(const std::string& name) {
  RequestStop(name);
  return qhtest::waitUntil([&] { return !plat::objectExists(name); });
}

// No server runs when the test begins: the library may start the one VORN
// names.
class CounterStart : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
    setenv("VORN", QUAYHOLD_BIN, 1);
    Reports::Take();
    DllInstFactory.SetDefaultErrorHandler(Reports::Handler);
  }
  void TearDown() override {
    EXPECT_EQ(EndInstances(), 0u);
    Reports::Take();
    // A server started by a library, nobody's child, must not outlive the test.
    if (!qhtest::processesWithArg("-n" + name).empty()) {
      ADD_FAILURE() << "a started server still runs";
      RequestStop(name);
    }
  }

  qhtest::TestNamespace ns{"counter-start"};
  WorkDir work;
  const std::string name = "CntStart" + std::to_string(getpid());
};

TEST_F(CounterStart, LibraryStartsTheServerThatVornNames) {
  qhtest::ChildProcess p({COUNTER_PROBE64, name, "create", "delete:1:1"});
  EXPECT_EQ(p.waitExit(), 0);
  const auto out = Lines(p);
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].substr(out[0].size() - 9), "started 1") << out[0];
  // Alone and deleted with the stop flag: the started server is stopped at
  // the probe's end, and its named objects go with it.
  EXPECT_TRUE(qhtest::waitUntil([&] { return !plat::objectExists(name); })) << "the started server still runs";
}

// A script's $(host) reads the host's output to its end: the server the
// host started must not hold that output open (nor write into it).
TEST_F(CounterStart, StartedServerLeavesTheHostsOutputAlone) {
  qhtest::ChildProcess sh({"/bin/sh", "-c", "out=$(\"$0\" \"$1\" create 2>&1); printf '%s\\n' \"$out\"",
                           COUNTER_PROBE64, name});
  EXPECT_EQ(sh.waitExit(), 0) << "the capture waited for the started server";
  const auto out = Lines(sh);
  ASSERT_EQ(out.size(), 1u) << sh.readAll();
  EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u) << out[0];
  EXPECT_EQ(out[0].substr(out[0].size() - 9), "started 1") << out[0];
  EXPECT_TRUE(qhtest::serverReady(name)) << "the started server is expected to run on";
  EXPECT_TRUE(StopByRequest(name));
}

// An instance created while a server of its name is starting joins that
// server: neither the server's memory before its layout is written nor the
// refused start of a second server is a failure (reported, and so fatal to
// a host without a default error handler). Half the runs create the
// instance as soon as the server's memory is there, the others right after
// the server was started.
TEST_F(CounterStart, InstanceCreatedWhileItsServerStartsJoinsIt) {
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A name per run: the connections of deleted instances stay until the
    // library goes, and would hold a stopped server's name.
    const std::string runName = name + "-" + std::to_string(run);
    const std::string arg = "-n" + runName;
    qhtest::ChildProcess server({QUAYHOLD_BIN, arg, "-i", "-mclientconfig", "-lnone"});
    ASSERT_TRUE(server.started());
    if (run % 2 == 0) {
      // As close behind the memory's creation as can be: a paced wait
      // would mostly arrive after the server is ready.
      const auto deadline = qhtest::after(qhtest::kWaitLimit);
      while (!plat::objectExists(runName) && qhtest::Clock::now() < deadline) std::this_thread::yield();
    }
    const std::uint8_t n = DllInstFactory.CreateInst(runName.c_str(), 0, 38400);
    CPtr<CDllInst> inst = DllInstFactory.FindInst(n);
    ASSERT_FALSE(inst.IsNull());
    EXPECT_TRUE(inst->GetPortSrvInst()->HasClient());
    inst = nullptr;
    for (const Report& r : Reports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
    {
      LockGuard api(&ApiLock());
      EXPECT_EQ(DllInstFactory.DeleteInst(n, 0), 1);
    }
    // The deleted instance's connection keeps its receive thread until the
    // library goes: ended here, so the next run's server start forks a
    // process with no other thread (a sanitizer reports those as leaks).
    DllInstFactory.StopReceiving();
    // The servers of the name (ours, and one the library started when it
    // found none yet) settle: a loser ends by itself, the winner holds the
    // name and goes before the next run.
    EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg(arg).size() <= 1; }));
    RequestStop(runName);
    server.stop();
    EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg(arg).empty(); }));
  }
}

// A memory of the name whose layout is not this build's, and stays so: not
// a starting server after all. The connect gives up after its wait, with
// the version conflict as the reason, and starts nothing.
TEST_F(CounterStart, VersionConflictThatLastsIsTheFailure) {
  plat::SharedMemory foreign;
  ASSERT_EQ(plat::SharedMemory::create(name, VORN_SHM_SIZE, foreign), plat::Err::Ok);
  static_cast<VornShmHeaderType*>(foreign.data())->Version = VORN_SHM_VERSION + 1;
  const auto begun = std::chrono::steady_clock::now();
  const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(n, 1);
  const auto reports = Reports::Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ErrNo, 1u);
  EXPECT_EQ(reports[0].Function, "CPortSrvInst::CPortSrvInst");
  EXPECT_EQ(reports[0].Text, "Failed to start Qvx Quell Port Server: VORN_ERROR_VERSION_CONFLICT");
  EXPECT_GE(took, std::chrono::milliseconds(2500)) << "gave up before a starting server could be ready";
}

// A VORN program that lies beside a copy of the client library: a
// stand-in script for the server.
class FakeServer {
 public:
  explicit FakeServer(const std::string& script) : dir_("counter-vorn") {
    {
      std::ofstream out(path());
      out << "#!/bin/sh\n" << script << "\n";
    }
    chmod(path().c_str(), 0755);
    std::filesystem::create_symlink(CorvaneLibraryPath(QUAYHOLD_BIN), dir_.path() + "/" + kCorvaneLibraryName);
  }
  std::string path() const { return dir_.path() + "/Quayhold"; }

 private:
  qhtest::TempDir dir_;
};

// A server that needs longer to start than the client library waits for
// it: the library waits on for the server it started, joins it, and knows
// that it started it.
TEST_F(CounterStart, ServerSlowerThanTheStartsOwnWaitIsJoined) {
  FakeServer slow("sleep 4; exec '" + std::string(QUAYHOLD_BIN) + "' \"$@\"");
  setenv("VORN", slow.path().c_str(), 1);
  const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
  CPtr<CDllInst> inst = DllInstFactory.FindInst(n);
  ASSERT_FALSE(inst.IsNull());
  EXPECT_TRUE(inst->GetPortSrvInst()->HasClient());
  EXPECT_TRUE(inst->GetPortSrvInst()->StartedServer());
  inst = nullptr;
  for (const Report& r : Reports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
  RequestStop(name);
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg("-n" + name).empty(); }));
}

// Names no server can bear: the reason is the library's report, and no
// server program is started for them. VORN names a stand-in that records
// every start.
TEST_F(CounterStart, NameNoServerCanBearIsRefusedBeforeAnyStart) {
  const FakeServer fake("echo \"$@\" >> \"$0.started\"");
  const std::string marker = fake.path() + ".started";
  setenv("VORN", fake.path().c_str(), 1);
  const struct {
    std::string legend, name, reason;
  } rows[] = {
      {"slash", "bad/name", "slash, a backslash or a control character"},
      {"backslash", "bad\\name", "slash, a backslash or a control character"},
      {"control character", "bad\x01name", "slash, a backslash or a control character"},
      {"too long", std::string(81, 'n'), "has 81 bytes; at most 80 bytes"},
      {"empty", "", "empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    EXPECT_NE(DllInstFactory.CreateInst(row.name.c_str(), 0, 38400), 0);
    const auto reports = Reports::Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ErrNo, 1u);
    EXPECT_EQ(reports[0].Text.rfind("Failed to start Qvx Quell Port Server: ", 0), 0u) << reports[0].Text;
    EXPECT_NE(reports[0].Text.find(row.reason), std::string::npos) << reports[0].Text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a server was started for a name it cannot bear";
}

}  // namespace
