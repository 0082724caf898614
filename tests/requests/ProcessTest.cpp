// The helpers with the server and the simulated target as separate
// programs: the port server Quayhold started as a client library would
// start it, and pcsim_target selecting PC simulation itself.
#include <cstring>

#include "RequestTestSupport.h"

namespace {

using namespace reqtest;

// The server wrote its layout version, which it does last when it starts.
bool ServerReady(const std::string& name) {
  plat::SharedMemory shm;
  return plat::SharedMemory::open(name, shm) == plat::Err::Ok &&
         static_cast<volatile VornShmHeaderType*>(shm.data())->Version == VORN_SHM_VERSION;
}

// A child that prints one ready line; its standard input stays open so
// that the target keeps serving until the child object goes.
std::string FirstLine(Child& child) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const std::string more = child.ReadAll(100);
    if (more.empty() && !child.started()) break;
    text += more;
  }
  return text.substr(0, text.find('\n'));
}

TEST(Processes, HelpersThroughSeparateServerAndTarget) {
  Namespace ns;
  const std::string name = "ReqProc" + std::to_string(getpid());
  // No message log: the server's working directory is the test's.
  Child server({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"});
  ASSERT_TRUE(server.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (!ServerReady(name) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ServerReady(name));
  Child target({PCSIM_TARGET, "-n" + name, "-p5", "-claim"});
  ASSERT_TRUE(target.started());
  ASSERT_EQ(FirstLine(target), "ready 5");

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
    // The server ends on the stop request; the target ends with it.
    EXPECT_EQ(VornStopServer(client.c), VORN_ERROR_SUCCESS);
  }
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(target.Wait(), 0);
}

}  // namespace
