// The connection's send path when the server takes nothing for a while: a
// message that finds no room waits in order behind earlier ones, a second
// one is not lost, and both leave once the server frees a buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "CorvaneLink.h"
#include "DllCore.h"
#include "Deadline.h"
#include "TestNamespace.h"

namespace {

constexpr std::uint32_t kBig = 60000;  // one message per 70,000-byte buffer

// Records the sequence byte of every message that comes back.
class Recorder : public clVornRxNotify {
 public:
  void Notify() override {
    auto msg = std::make_unique<VornLumoMessageType>();
    std::uint32_t size = 0;
    while (client->GetPacket(msg.get(), &size)) {
      std::lock_guard<std::mutex> g(lock);
      seqs.push_back(reinterpret_cast<const std::uint8_t*>(msg.get())[4]);
    }
  }
  std::vector<std::uint8_t> Seqs() {
    std::lock_guard<std::mutex> g(lock);
    return seqs;
  }
  clCorvane* client = nullptr;
  std::mutex lock;
  std::vector<std::uint8_t> seqs;
};

TEST(CorvaneLink, MessagesWithoutRoomQueueInOrderAndAllLeave) {
  qhtest::TestNamespace ns{"counter-link"};
  setenv("VORN", QUAYHOLD_BIN, 1);
  const std::string name = "CntLink" + std::to_string(getpid());
  // UART without a port here: nothing takes the clients' packets.
  ChannelHost host{VORN_TL_UART};
  ASSERT_EQ(host.Start(name), 0);
  auto* rec = new Recorder;
  {
    clCorvane link(rec, 250, name.c_str());
    rec->client = &link;
    ASSERT_TRUE(link.StartReceiving());
    auto message = [&](std::uint8_t seq) {
      std::vector<std::uint8_t> m(kBig, 0);
      m[0] = link.GetPid();
      m[2] = 0x00;
      m[3] = 0x60;
      m[4] = seq;
      return m;
    };
    auto send = [&](std::uint8_t seq) {
      const auto m = message(seq);
      return link.SendPacket(reinterpret_cast<const VornLumoMessageType*>(m.data()), kBig);
    };
    ASSERT_EQ(send(1), VORN_ERROR_SUCCESS);  // buffer 1, handed to the server
    ASSERT_EQ(send(2), VORN_ERROR_SUCCESS);  // buffer 2, held back
    std::atomic<int> third{-1}, fourth{-1};
    std::thread t3([&] { third = send(3); });
    ASSERT_TRUE(qhtest::waitUntil([&] { return link.PendingCount() == 1; }));
    std::thread t4([&] { fourth = send(4); });
    ASSERT_TRUE(qhtest::waitUntil([&] { return link.PendingCount() == 2; }));
    // The loopback takes the packets and sends each back to its sender.
    VornTlParametersType params{};
    EXPECT_EQ(link.SetTransportLayer(VORN_TL_LOOPBACK, &params), VORN_ERROR_SUCCESS);
    t3.join();
    t4.join();
    EXPECT_EQ(third.load(), VORN_ERROR_SUCCESS);
    EXPECT_EQ(fourth.load(), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(qhtest::waitUntil([&] { return rec->Seqs().size() == 4; }));
    EXPECT_EQ(rec->Seqs(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(link.PendingCount(), 0u);
  }
  EXPECT_EQ(CorvaneDllUsers(), 0u);
  host.Stop();
}

TEST(PortSrvInst, TransportLayerSetUpKeepsWhatTheServerHad) {
  qhtest::TestNamespace ns{"counter-tl"};
  setenv("VORN", QUAYHOLD_BIN, 1);
  const std::string name = "CntTl" + std::to_string(getpid());
  ChannelHost host{VORN_TL_LOOPBACK};
  ASSERT_EQ(host.Start(name), 0);
  VornErrorType err;
  VornProgramIdType pid;
  VornClientType* admin = VornConnectLocalAutoPid(&err, name.c_str(), &pid);
  ASSERT_NE(admin, nullptr);
  VornTlParametersType before{};
  before.UartCfg.Port = 7;
  before.UartCfg.BaudRate = 9600;
  before.UartCfg.PortCfg.Val = 0x15;
  before.UartCfg.PacketBasedFlowControl = 1;
  before.UartCfg.RetransmitTimeout = 321;
  before.UartCfg.RetransmitCount = 4;
  before.UartCfg.SingleWire = 1;
  before.UartCfg.WindowBasedFlowControl = 1;
  before.ClientPid = 0x42;
  before.SocketCfg.Port = 5555;
  struct Row {
    std::uint32_t comPort;
    VornTlIdType expectId;
    std::uint32_t expectPort;
  };
  for (const Row& row : {Row{255, VORN_TL_UART, 7}, Row{3, VORN_TL_UART, 3}, Row{0, VORN_TL_PC_SIMULATION, 0}}) {
    SCOPED_TRACE(row.comPort);
    ASSERT_EQ(VornSetTransportLayer(admin, VORN_TL_LOOPBACK, &before), VORN_ERROR_SUCCESS);
    CPtr<CPortSrvInst> c(new CPortSrvInst(&CDllInstFactory::MailReceived, name.c_str(), row.comPort, 38400, 250, 1));
    ASSERT_TRUE(c->HasClient());
    VornTlIdType id = 0;
    VornTlParametersType after{};
    ASSERT_EQ(VornGetTransportLayer(admin, &id, &after), VORN_ERROR_SUCCESS);
    EXPECT_EQ(id, row.expectId);
    // PC simulation (port 0) carries the UART settings all the same.
    EXPECT_EQ(after.UartCfg.Port, row.comPort == 0 ? 0u : row.expectPort);
    EXPECT_EQ(after.UartCfg.BaudRate, 38400u);
    EXPECT_EQ(after.UartCfg.PortCfg.Val, 0u);
    EXPECT_EQ(after.UartCfg.PacketBasedFlowControl, 0u);
    EXPECT_EQ(after.UartCfg.SingleWire, 0u);
    EXPECT_EQ(after.UartCfg.WindowBasedFlowControl, 0u);
    EXPECT_EQ(after.UartCfg.RetransmitTimeout, 321u);
    EXPECT_EQ(after.UartCfg.RetransmitCount, 4u);
    EXPECT_EQ(after.ClientPid, 0x42u);
    EXPECT_EQ(after.SocketCfg.Port, 5555u);
  }
  // A name no server can bear is reported cut to the 80 bytes callers
  // give room for. (Without VORN its connection fails at once, reported to
  // the default handler.)
  DllInstFactory.SetDefaultErrorHandler([](std::uint8_t, const char*, const char*, std::uint32_t, const char*) {});
  unsetenv("VORN");
  CPtr<CPortSrvInst> unnamed(new CPortSrvInst(&CDllInstFactory::MailReceived, std::string(200, 'n').c_str(), 0,
                                              38400, 250, 1));
  char info[VORN_MAX_SERVER_NAME + 1 + 16];
  std::memset(info, 'x', sizeof info);
  unnamed->GetInfo(info, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::strlen(info), std::size_t{VORN_MAX_SERVER_NAME});
  EXPECT_EQ(info[VORN_MAX_SERVER_NAME + 1], 'x');
  VornDisconnect(admin);
  host.Stop();
}

}  // namespace
