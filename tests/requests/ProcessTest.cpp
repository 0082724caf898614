// The helpers with the server and the simulated target as separate
// programs: the port server Quayhold started as a client library would
// start it, and pcsim_target selecting PC simulation itself.
#include <cstring>

#include "Processes.h"
#include "RequestTestSupport.h"
#include "ServerReady.h"

namespace {

using namespace reqtest;

TEST(Processes, HelpersThroughSeparateServerAndTarget) {
  Namespace ns{"req-proc"};
  const std::string name = "ReqProc" + std::to_string(getpid());
  // No message log: the server's working directory is the test's.
  Child server({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  qhtest::ChildOptions withErrors;
  withErrors.captureErrors = true;
  Child target({PCSIM_TARGET, "-n" + name, "-p5", "-claim", "-endwithserver"}, withErrors);
  ASSERT_TRUE(target.started());
  // Its standard input stays open, so the target keeps serving until the
  // child object goes.
  ASSERT_EQ(target.readLine(), "ready 5");

  {
    Conn client(name, kClientPid);
    ASSERT_EQ(client.err, VORN_ERROR_SUCCESS);
    ExerciseEveryHelper(client.c);
    const std::uint8_t data[] = {9, 8, 7, 6};
    std::uint8_t back[4] = {};
    EXPECT_EQ(VornTestTargetConnection(client.c, kLongMs), VORN_ERROR_SUCCESS);
    EXPECT_EQ(VornMemoryWrite(client.c, kLongMs, 2, 0x100, 4, data), VORN_ERROR_SUCCESS);
    EXPECT_EQ(VornMemoryRead(client.c, kLongMs, 2, 0x100, 4, back), VORN_ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(back, data, 4));
    char out[64];
    EXPECT_EQ(VornStrSendPacketQuery(client.c, kLongMs, const_cast<char*>("00 F0F0 00 00"), 0xF0F1, out, sizeof out),
              VORN_ERROR_SUCCESS);
    EXPECT_STREQ(out, "00 F0F1 05 00 02 00 ");
    // The server ends on the stop request; the target, told to, with it.
    EXPECT_EQ(VornStopServer(client.c), VORN_ERROR_SUCCESS);
  }
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_EQ(target.waitExit(), 0);
  EXPECT_EQ(target.readAll(), "pcsim_target: server " + name + " has gone\n");
}

// An empty server name starts nothing, in both builds of the library: the
// server would take the default name, which the caller never asked for,
// and run on unknown to it. Nothing runs with the test's namespace and
// nothing is in it once the call has returned.
TEST(Processes, EmptyServerNameStartsNothing) {
  Namespace ns{"req-empty"};
  const std::string mark = "QUAYHOLD_NS_DIR=" + ns.path();
  qhtest::EndProcessesWithEnv left(mark);
  EXPECT_EQ(VornStartServer(QUAYHOLD_BIN, "", VORN_START_LOG_NONE), VORN_ERROR_FAILED_TO_START_SERVER);
  EXPECT_TRUE(qhtest::processesWithEnv(mark).empty()) << "64-bit: a server was started";
  EXPECT_TRUE(ns.empty()) << "64-bit";
  left.Now();

  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  Child client32({QEMU_I386, REQ32_CLIENT, "-start", QUAYHOLD_BIN});
  ASSERT_TRUE(client32.started());
  EXPECT_EQ(client32.waitExit(), 0);
  EXPECT_EQ(client32.readAll(), "start 12\n");
  EXPECT_TRUE(qhtest::processesWithEnv(mark).empty()) << "32-bit: a server was started";
  EXPECT_TRUE(ns.empty()) << "32-bit";
}

}  // namespace
