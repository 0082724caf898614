// The core in programs of its own, which end (and so unload it) when their
// commands are done: the port server is stopped at unload only when an
// instance was deleted with the stop flag and no other program is
// connected; a library with no server to talk to starts the one VORN names;
// and the 32-bit build does the same under qemu-i386 with libCorvane.so.
#include <sstream>

#include "Corvane.h"
#include "CounterRig.h"
#include "NamedObjects.h"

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

TEST(CounterStart, LibraryStartsTheServerThatVornNames) {
  signal(SIGPIPE, SIG_IGN);
  qhtest::TestNamespace ns{"counter-start"};
  WorkDir work;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
  setenv("VORN", QUAYHOLD_BIN, 1);
  const std::string name = "CntStart" + std::to_string(getpid());
  qhtest::ChildProcess p({COUNTER_PROBE64, name, "create", "delete:1:1"});
  EXPECT_EQ(p.waitExit(), 0);
  const auto out = Lines(p);
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].substr(out[0].size() - 9), "started 1") << out[0];
  // Alone and deleted with the stop flag: the started server is stopped at
  // the probe's end, and its named objects go with it.
  if (!qhtest::waitUntil([&] { return !plat::objectExists(name); })) {
    ADD_FAILURE() << "the started server still runs";
    // Not a child of ours: stopped through its own request, so nothing is left.
    VornErrorType e;
    VornProgramIdType pid;
    if (VornClientType* c = VornConnectLocalAutoPid(&e, name.c_str(), &pid)) {
      VornStopServer(c);
      VornDisconnect(c);
    }
  }
}

}  // namespace
