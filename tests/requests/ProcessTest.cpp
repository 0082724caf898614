// The helpers with the server and the simulated target as separate
// programs: channel_server started with "-n<name>", pcsim_target selecting
// PC simulation itself. The same shape runs against the real port server.
#include <cstring>

#include "RequestTestSupport.h"

namespace {

using namespace reqtest;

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
  Child server({CHANNEL_SERVER, "-n" + name, "-i", "-mclientconfig"});
  ASSERT_TRUE(server.started());
  ASSERT_EQ(FirstLine(server), "ready " + name);
  Child target({PCSIM_TARGET, "-n" + name, "-p5", "-claim"});
  ASSERT_TRUE(target.started());
  ASSERT_EQ(FirstLine(target), "ready 5");

  {
    Conn client(name, VORN_PID_AUTO);
    ASSERT_EQ(client.err, VORN_ERROR_SUCCESS);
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
