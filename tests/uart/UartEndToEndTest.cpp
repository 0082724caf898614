// The UART transport end to end: a client of the channel server sends a
// packet, the transport frames it onto a pseudo-terminal, the target
// simulator answers, and the answer comes back to the client. Also the busy
// port, the removal of the open port, and the simulator as a program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "ClientWait.h"
#include "ComPort.h"
#include "Corvane.h"
#include "DeviceNotify.h"
#include "NamedObjects.h"
#include "PeerProcess.h"
#include "QuietServerHost.h"
#include "TestNamespace.h"
#include "UartTarget.h"
#include "UartTestSupport.h"
#include "UartTransport.h"
#include "VornServer.h"
#include "WorkLoop.h"

namespace {

using namespace std::chrono_literals;

// Stands where the port server's main window stands: the bridge over the
// channel server, a main loop for posted work, and the COM-port check on
// device removal.
class UartTestHost : public TransportHost, public qhtest::QuietServerHost {
 public:
  UartTestHost() : server_(*this) {}
  ~UartTestHost() override {
    notifier_.reset();
    if (auto t = Current()) t->Close();
    loop_.Stop();
    std::lock_guard<std::mutex> g(stateLock_);
    running_ = false;
    server_.Stop();
  }

  int StartServer(const std::string& name) {
    std::lock_guard<std::mutex> g(stateLock_);
    const int r = server_.Start(name);
    running_ = r == 0;
    return r;
  }
  void UseTransport(std::unique_ptr<Transport> t) {
    std::lock_guard<std::mutex> g(transportLock_);
    transport_ = std::move(t);
  }
  Transport& transport() { return *Current(); }
  UartSettings settings;

  // Runs `work` on the host's loop and waits for it.
  void OnLoop(std::function<void()> work) { loop_.Run(work); }

  // COM port notification, as the main window runs it: the callback copies
  // the entry and posts it; the loop writes the message and, for the open
  // port, stops the UART.
  int WatchComPorts() {
    return plat::DeviceNotifier::Init({plat::ComPortNotifyClass()}, [this](int kind, plat::NotifyDeviceEntry* e) {
      if (kind == plat::kNotifyListed) return;
      const std::string name = e->PortName;
      Post([this, kind, name] {
        LogMessage(name + (kind == plat::kNotifyArrived ? " added." : " removed."));
        if (kind == plat::kNotifyGone && open_ && UartPortRemoved(name, settings)) {
          Current()->Close();
          open_ = false;
          Count(stoppedForRemoval_);
        }
      });
    }, notifier_);
  }
  int OpenUart() {
    int r = -1;
    OnLoop([&] {
      r = Current()->Open();
      open_ = r == Transport::kOpened;
    });
    return r;
  }
  bool WaitCount(const int& counter, int atLeast) {
    std::unique_lock<std::mutex> g(countLock_);
    return countCv_.wait_for(g, 10s, [&] { return counter >= atLeast; });
  }
  int restarts_ = 0, stoppedForRemoval_ = 0;
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> g(countLock_);
    return messages_;
  }

  // TransportHost
  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override {
    std::lock_guard<std::mutex> g(stateLock_);
    if (!running_) return 1;
    if (destination != VORN_PID_BROADCAST) return server_.PutPacket(packet, length, destination);
    for (int id = 0; id <= 253; ++id) server_.PutPacket(packet, length, VornProgramIdType(id));
    return 0;
  }
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override {
    std::lock_guard<std::mutex> g(stateLock_);
    return running_ ? server_.GetPacket(buffer, length, source) : 1;
  }
  void PostTlRestart() override { Count(restarts_); }
  void PostTlDeviceState(bool, bool) override {}
  void LogMessage(const std::string& text) override {
    std::lock_guard<std::mutex> g(countLock_);
    messages_.push_back(text);
  }
  void LogData(int, const std::uint8_t*, std::uint32_t) override {}
  int ReportError(const std::string& text, const std::string& caption) override {
    LogMessage(caption + ": " + text);
    return 1;
  }

  // VornServerHost: a client's commit wakes the transmit side.
  void PostTxKick() override {
    if (auto t = Current()) t->TxKick();
  }

 private:
  // The channel server's thread kicks the transport while the test thread
  // may be replacing it: a copy taken under the lock keeps the one in use
  // alive for the call, and no lock is held while calling into it.
  std::shared_ptr<Transport> Current() {
    std::lock_guard<std::mutex> g(transportLock_);
    return transport_;
  }
  void Post(std::function<void()> w) { loop_.Post(std::move(w)); }
  void Count(int& c) {
    {
      std::lock_guard<std::mutex> g(countLock_);
      ++c;
    }
    countCv_.notify_all();
  }

  VornServer server_;
  std::mutex stateLock_;  // ServerStateLock
  bool running_ = false;
  std::mutex transportLock_;
  std::shared_ptr<Transport> transport_;  // guarded by transportLock_
  std::unique_ptr<plat::DeviceNotifier> notifier_;
  bool open_ = false;  // loop thread only
  qhtest::WorkLoop loop_;
  std::mutex countLock_;
  std::condition_variable countCv_;
  std::vector<std::string> messages_;
};

struct Client {
  VornClientType* c = nullptr;
  VornProgramIdType pid = 0;
  explicit Client(const std::string& server) {
    VornErrorType err;
    c = VornConnectLocalAutoPid(&err, server.c_str(), &pid);
  }
  ~Client() {
    if (c) VornDisconnect(c);
  }
  bool Send(const Bytes& body) {
    VornLumoMessageType m{};
    m.ProgramId = pid;
    m.TaskId = 5;
    std::copy(body.begin(), body.end(), m.Message.Data);
    return VornSendPacketToServer(c, &m, std::uint32_t(body.size() + 2)) == VORN_ERROR_SUCCESS;
  }
  // The next packet for this client, waiting on its data-in event.
  bool Receive(Bytes& packet) { return qhtest::receivePacket(c, packet); }
};

class UartEndToEnd : public ::testing::Test {
 protected:
  qhtest::TestNamespace ns{"uart"};
  TempComDir dir;
  std::string name = "UartE2E" + std::to_string(getpid());
};

TEST_F(UartEndToEnd, ClientPacketGoesToTheTargetAndTheAnswerComesBack) {
  using Flow = UartTargetOptions::Flow;
  struct Row {
    const char* legend;
    Flow flow;
    bool singleWire = false;
    unsigned noConfirmFirst = 0, dropFirst = 0, corruptFirst = 0;
  };
  const std::vector<Row> rows = {
      {"no flow control", Flow::None},
      {"packet-based", Flow::Packet},
      {"packet-based, two confirms withheld", Flow::Packet, false, 2},
      {"window-based", Flow::Window},
      {"window-based, first packet lost", Flow::Window, false, 0, 1},
      {"window-based, first answers spoiled", Flow::Window, false, 0, 0, 3},
      {"single wire", Flow::None, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    UartTarget target;
    UartTargetOptions o;
    o.ComDir = dir.path();
    o.Port = 4;
    o.FlowControl = row.flow;
    o.Echo = row.singleWire;
    o.NoConfirmFirst = row.noConfirmFirst;
    o.DropFirst = row.dropFirst;
    o.CorruptFirst = row.corruptFirst;
    ASSERT_TRUE(target.Start(o));

    UartTestHost host;
    ASSERT_EQ(host.StartServer(name), 0);
    host.settings.Port = 4;
    host.settings.PacketBasedFlowControl = row.flow == Flow::Packet;
    host.settings.RetransmitTimeout = 50;
    host.settings.RetransmitCount = 4;
    host.settings.WindowBasedFlowControl = row.flow == Flow::Window;
    host.settings.SingleWire = row.singleWire;
    host.UseTransport(MakeUartTransport(host, host.settings));
    ASSERT_EQ(host.OpenUart(), Transport::kOpened);

    Client client(name);
    ASSERT_NE(client.c, nullptr);
    const Bytes body = {0x34, 0x12, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(client.Send(body));
    Bytes answer;
    ASSERT_TRUE(client.Receive(answer));
    EXPECT_EQ(Hex(answer), Hex({client.pid, 5, 0x35, 0x12, 0xAA, 0xBB, 0xCC})) << "primitive + 1";
    const auto s = target.Snapshot();
    if (row.noConfirmFirst) {
      EXPECT_EQ(s.FramesIn, 3) << "resent until confirmed";
    }
    if (row.dropFirst) {
      EXPECT_EQ(s.Dropped, 1);
      EXPECT_GE(s.FramesIn, 3) << "set-up, the lost frame, and its resend";
    }
    if (row.singleWire) {
      EXPECT_EQ(host.settings.PortCfg.Bits.Cts, 0u);
      EXPECT_EQ(host.settings.PortCfg.Bits.Rts, 3u);
    }
  }
}

TEST_F(UartEndToEnd, BusyPortAndRemovalOfTheOpenPort) {
  UartTarget target;
  UartTargetOptions o;
  o.ComDir = dir.path();
  o.Port = 6;
  ASSERT_TRUE(target.Start(o));
  UartTestHost host;
  ASSERT_EQ(host.StartServer(name), 0);
  host.settings.Port = 6;
  host.UseTransport(MakeUartTransport(host, host.settings));

  struct Quiet : plat::ComPortConsumer {
    std::uint8_t b[4];
    std::uint8_t* RxStateMachine(std::uint8_t*, int, int* l) override {
      *l = 1;
      return b;
    }
    const std::uint8_t* TxStateMachine(int* l) override {
      *l = 0;
      return nullptr;
    }
  } quiet;
  {
    plat::ComPort other(quiet);
    ASSERT_EQ(other.Open(6, 115200, nullptr), plat::ComPort::kOpened);
    EXPECT_EQ(host.OpenUart(), Transport::kBusy);
    EXPECT_EQ(host.transport().OpenFailure(), "UART COM6: " + dir.path() + "/COM6: Device or resource busy");
  }
  ASSERT_EQ(host.OpenUart(), Transport::kOpened);
  EXPECT_EQ(host.transport().OpenFailure(), "");

  ASSERT_EQ(host.WatchComPorts(), 0);
  // Another COM port coming and going only writes messages.
  const std::string other = dir.path() + "/COM61";
  ASSERT_EQ(symlink("/dev/null", other.c_str()), 0);
  ASSERT_EQ(unlink(other.c_str()), 0);
  // The open port goes: the UART is stopped.
  target.Unlink();
  ASSERT_TRUE(host.WaitCount(host.stoppedForRemoval_, 1));
  const auto m = host.Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "COM61 removed."), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "COM6 removed."), m.end());
  EXPECT_EQ(host.stoppedForRemoval_, 1);
}

TEST_F(UartEndToEnd, OpenAdjustsTheOwnersRecord) {
  UartTarget target;
  UartTargetOptions o;
  o.ComDir = dir.path();
  o.Port = 9;
  ASSERT_TRUE(target.Start(o));
  RecordingHost host;
  VornUartCfgType cfg{};
  cfg.Port = 9;
  cfg.BaudRate = 115200;
  cfg.PortCfg.Bits.Cts = 1;
  cfg.PortCfg.Bits.Rts = 0;
  cfg.PacketBasedFlowControl = 1;
  cfg.RetransmitTimeout = 5;
  cfg.SingleWire = 1;
  auto t = MakeUartTransport(host, cfg);
  ASSERT_EQ(t->Open(), Transport::kOpened);
  EXPECT_EQ(cfg.RetransmitTimeout, 10u);
  EXPECT_EQ(cfg.PortCfg.Bits.Cts, 0u);
  EXPECT_EQ(cfg.PortCfg.Bits.Rts, 3u);
  t->Close();
  cfg.Port = 10;  // nothing linked there
  EXPECT_EQ(t->Open(), Transport::kFailed);
  cfg.Port = 9;
  cfg.BaudRate = 0;
  EXPECT_EQ(t->Open(), Transport::kFailed);
}

TEST_F(UartEndToEnd, SimulatorProgramServesAndItsEndIsAReadError) {
  plat::PeerProcess peer;
  ASSERT_TRUE(peer.Start({UART_TARGET_PATH, "--com-dir", dir.path(), "--port", "8", "--flow", "packet"}));
  std::string line;
  ASSERT_TRUE(peer.ReadLine(line, 10000));
  ASSERT_EQ(line.rfind("READY COM8 ", 0), 0u) << line;

  UartTestHost host;
  ASSERT_EQ(host.StartServer(name), 0);
  host.settings.Port = 8;
  host.settings.PacketBasedFlowControl = true;
  host.UseTransport(MakeUartTransport(host, host.settings));
  ASSERT_EQ(host.OpenUart(), Transport::kOpened);
  Client client(name);
  ASSERT_NE(client.c, nullptr);
  ASSERT_TRUE(client.Send({0x00, 0x01}));
  Bytes answer;
  ASSERT_TRUE(client.Receive(answer));
  EXPECT_EQ(Hex(answer), Hex({client.pid, 5, 0x01, 0x01}));

  peer.Stop();
  ASSERT_TRUE(host.WaitCount(host.restarts_, 1));
  host.OnLoop([&] { host.transport().Close(); });
  EXPECT_EQ(host.restarts_, 1) << "one restart per open";
}

}  // namespace
