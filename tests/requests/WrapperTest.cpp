// The string wrapper, loaded with dlopen as the host program loads it. The
// client library lies in a temporary directory (a link to the built one)
// beside a server program named Quayhold: the real one (headless, working in
// the test's temporary directory), or a fake that only records how it was
// started. The wrapper's debug output
// (standard error) is captured in a file per test.
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Processes.h"
#include "RequestTestSupport.h"
#include "TestGuard.h"
#include "VornShm.h"

namespace {

using namespace reqtest;

// The wrapper's exports, bound by name.
struct Ambrel {
  void* handle = nullptr;
  void (*SetPath)(char*);
  int (*Init)(char*);
  int (*Terminate)();
  const char* (*GetVersion)();
  const char* (*GetClientDllVersion)();
  const char* (*GetServerVersion)();
  int (*TlClose)();
  int (*TlKestrel)();
  int (*TlHalyard)();
  int (*TlUart)(int, int);
  int (*SetUartStopBits)(int);
  int (*SetUartParity)(int);
  int (*SetUartRts)(int);
  int (*SetUartCts)(int);
  int (*SetUartPacketBased)(int, int, int);
  int (*SetUartWindowBased)(int);
  int (*SetUartSingleWire)(int);
  int (*SetCommandTimeout)(int);
  int (*SetCommandDelay)(int);
  int (*FlushRx)();
  int (*TxStr)(char*);
  int (*TxRxStrWait)(char*, char*, char**);
  int (*TxRxStr)(char*, char**);

  template <class F>
  bool Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
  }
  bool Load() {
    handle = dlopen(AMBREL_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle && Bind(SetPath, "VeeVornSetPath") && Bind(Init, "VeeVornInit") &&
           Bind(Terminate, "VeeVornTerminate") && Bind(GetVersion, "VeeVornGetVersion") &&
           Bind(GetClientDllVersion, "VeeVornGetClientDllVersion") &&
           Bind(GetServerVersion, "VeeVornGetServerVersion") && Bind(TlClose, "VeeVornTlClose") &&
           Bind(TlKestrel, "VeeVornTlKestrel") && Bind(TlHalyard, "VeeVornTlHalyard") && Bind(TlUart, "VeeVornTlUart") &&
           Bind(SetUartStopBits, "VeeVornSetUartStopBits") && Bind(SetUartParity, "VeeVornSetUartParity") &&
           Bind(SetUartRts, "VeeVornSetUartRts") && Bind(SetUartCts, "VeeVornSetUartCts") &&
           Bind(SetUartPacketBased, "VeeVornSetUartPacketBased") &&
           Bind(SetUartWindowBased, "VeeVornSetUartWindowBased") &&
           Bind(SetUartSingleWire, "VeeVornSetUartSingleWire") &&
           Bind(SetCommandTimeout, "VeeVornSetCommandTimeout") && Bind(SetCommandDelay, "VeeVornSetCommandDelay") &&
           Bind(FlushRx, "VeeVornFlushRx") && Bind(TxStr, "VeeVornTxStr") && Bind(TxRxStrWait, "VeeVornTxRxStrWait") &&
           Bind(TxRxStr, "VeeVornTxRxStr");
  }
};

char* Text(std::string& s) { return s.data(); }

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh-ambrel-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir = d;
    qhtest::guardPath(dir);
    // A server the wrapper starts works in this directory and keeps its
    // window settings here.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    std::filesystem::create_symlink(CORVANE64_PATH, dir + "/libCorvane64.so");
    // Standard error goes to a file of this test from here on.
    std::fflush(stderr);
    savedStderr_ = dup(2);
    const int fd = open((dir + "/debug.txt").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    ASSERT_TRUE(vee.Load()) << dlerror();
    std::string empty;
    vee.SetPath(Text(empty));
    unsetenv("VORN");
  }

  void TearDown() override {
    if (vee.handle) vee.Terminate();
    StopServer();
    std::fflush(stderr);
    dup2(savedStderr_, 2);
    close(savedStderr_);
    std::error_code ec;
    std::filesystem::current_path(oldCwd_, ec);
    std::filesystem::remove_all(dir, ec);
    unsetenv("VORN");
  }

  void UseQuayhold() { std::filesystem::create_symlink(QUAYHOLD_BIN, dir + "/Quayhold"); }

  void UseSetPath() {
    std::string path = dir;
    vee.SetPath(Text(path));
  }

  // A server still serving (a failed test) is stopped through the channel.
  void StopServer() {
    if (!plat::objectExists(name)) return;
    Conn c(name, 0x7E);
    if (c.c) VornStopServer(c.c);
  }

  // Selects PC simulation with kTargetPid as the target.
  void SelectPcSimulation() {
    Conn c(name, 0x30);
    ASSERT_EQ(c.err, VORN_ERROR_SUCCESS);
    VornTlParametersType p{};
    p.ClientPid = kTargetPid;
    ASSERT_EQ(VornSetTransportLayer(c.c, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_SUCCESS);
  }

  std::string Debug() {
    std::fflush(stderr);
    std::ifstream in(dir + "/debug.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The stopped server's objects are gone (its process ends right after).
  bool WaitServerGone() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
    while (plat::objectExists(name)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool Contains(const std::string& line) { return Debug().find(line) != std::string::npos; }

  Namespace ns{"req-wrap"};
  std::string name = "VeeTest" + std::to_string(getpid());
  std::string dir;
  Ambrel vee;

 private:
  int savedStderr_ = -1;
  std::filesystem::path oldCwd_;
};

TEST_F(WrapperTest, InitStartsTheServerBesideTheLibraryAndExchangesText) {
  UseQuayhold();
  UseSetPath();
  EXPECT_EQ(vee.Terminate(), VORN_ERROR_SERVER_NOT_FOUND) << "nothing to terminate yet";
  ASSERT_FALSE(plat::objectExists(name));
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_TRUE(plat::objectExists(name)) << "the server was started";
  SelectPcSimulation();
  {
    SimThread target(name);
    ASSERT_TRUE(target.connected());
    EXPECT_STREQ(vee.GetVersion(), "0.6");
    EXPECT_STREQ(vee.GetClientDllVersion(), "2.12 (Build 0)");
    EXPECT_STREQ(vee.GetServerVersion(), "2.12 (Build 0)");

    char* rx = nullptr;
    std::string tx = "00 F0F0 00 00";
    std::string primitive = "F0F1";
    EXPECT_EQ(vee.TxRxStrWait(Text(tx), Text(primitive), &rx), VORN_ERROR_SUCCESS) << Debug();
    EXPECT_STREQ(rx, "00 F0F1 05 00 02 00 ");

    std::string write = "00 F0E2 00 00 0003 00002000 0002 AB CD";
    EXPECT_EQ(vee.TxRxStr(Text(write), &rx), VORN_ERROR_SUCCESS) << Debug();
    EXPECT_STREQ(rx, "00 F0E3 03 00 ");
    std::string read = "00 F0E0 00 00 0003 00002000 0002";
    EXPECT_EQ(vee.TxRxStr(Text(read), &rx), VORN_ERROR_SUCCESS) << Debug();
    EXPECT_STREQ(rx, "00 F0E1 03 00 00 20 00 00 02 00 AB CD ");
    EXPECT_EQ(target.sim().Memory(3, 0x2001), 0xCD);
    std::string test = "00 FF00";
    EXPECT_EQ(vee.TxStr(Text(test)), VORN_ERROR_SUCCESS);
    EXPECT_EQ(vee.FlushRx(), VORN_ERROR_SUCCESS);
  }
  // The wrapper is the last connection: it stops the server.
  EXPECT_EQ(vee.Terminate(), VORN_ERROR_SUCCESS) << Debug();
  ASSERT_TRUE(WaitServerGone());
  Conn after(name, 0x31);
  EXPECT_EQ(after.err, VORN_ERROR_SERVER_NOT_FOUND);
  // The started server shares the host's standard error, a file here: it
  // names its message log there and says nothing else; the wrapper wrote no
  // failure, and the server's own message log says it started and stopped
  // without one.
  EXPECT_EQ(Debug(), "Quayhold: message log " + dir + "/" + name + "_msg.txt\n") << "no failure line";
  std::ifstream msg(dir + "/" + name + "_msg.txt");
  std::stringstream m;
  m << msg.rdbuf();
  EXPECT_NE(m.str().find("Server started"), std::string::npos) << m.str();
  EXPECT_EQ(m.str().find("Failed"), std::string::npos) << m.str();
}

TEST_F(WrapperTest, SetterRangesAndPortCfgBits) {
  // A host that takes every transport layer as given: the request bytes are
  // the point here, not whether a port or a USB library exists.
  ChannelHost host{VORN_TL_DISABLED};
  ASSERT_EQ(host.Start(name), 0);
  UseSetPath();
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  struct Row {
    const char* legend;
    int (*Ambrel::*setter)(int);
    int value;
    int result;
  } rows[] = {
      {"stop bits 2", &Ambrel::SetUartStopBits, 2, 0},   {"stop bits 0", &Ambrel::SetUartStopBits, 0, 19},
      {"stop bits 3", &Ambrel::SetUartStopBits, 3, 19},  {"parity 2", &Ambrel::SetUartParity, 2, 0},
      {"parity 3", &Ambrel::SetUartParity, 3, 19},       {"parity -1", &Ambrel::SetUartParity, -1, 19},
      {"rts 3", &Ambrel::SetUartRts, 3, 0},              {"rts 4", &Ambrel::SetUartRts, 4, 19},
      {"cts 0", &Ambrel::SetUartCts, 0, 0},              {"cts 2", &Ambrel::SetUartCts, 2, 19},
      {"window based", &Ambrel::SetUartWindowBased, 1, 0}, {"single wire", &Ambrel::SetUartSingleWire, 1, 0},
  };
  for (const Row& row : rows) EXPECT_EQ((vee.*(row.setter))(row.value), row.result) << row.legend;
  EXPECT_EQ(vee.SetUartPacketBased(1, 500, 3), 0);
  EXPECT_EQ(vee.TlUart(7, 38400), VORN_ERROR_SUCCESS) << Debug();

  Conn probe(name, 0x30);
  ASSERT_EQ(probe.err, VORN_ERROR_SUCCESS);
  VornTlIdType id = 99;
  VornTlParametersType p{};
  ASSERT_EQ(VornGetTransportLayer(probe.c, &id, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_UART));
  EXPECT_EQ(p.UartCfg.Port, 7u);
  EXPECT_EQ(p.UartCfg.BaudRate, 38400u);
  // Parity 2 (bits 0-1), stop bits 2 (bits 2-3), CTS 0 (bit 4), RTS 3 (bits 5-6).
  EXPECT_EQ(p.UartCfg.PortCfg.Val, 0x2u | 0x8u | 0x60u);
  EXPECT_EQ(p.UartCfg.PacketBasedFlowControl, 1u);
  EXPECT_EQ(p.UartCfg.RetransmitTimeout, 500u);
  EXPECT_EQ(p.UartCfg.RetransmitCount, 3u);
  EXPECT_EQ(p.UartCfg.SingleWire, 1u);
  EXPECT_EQ(p.UartCfg.WindowBasedFlowControl, 1u);

  // A second init keeps the connection and restores the defaults, except
  // the window-based flow control; the library it loaded stays, even with
  // the path setting gone.
  std::string none;
  vee.SetPath(Text(none));
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_EQ(vee.TlKestrel(), VORN_ERROR_SUCCESS);
  ASSERT_EQ(VornGetTransportLayer(probe.c, &id, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_USB_KESTREL));
  EXPECT_EQ(p.UartCfg.Port, 1u);
  EXPECT_EQ(p.UartCfg.BaudRate, 9600u);
  EXPECT_EQ(p.UartCfg.PortCfg.Val, 0x4u | 0x10u) << "parity 0, stop bits 1, CTS on, RTS 0";
  EXPECT_EQ(p.UartCfg.PacketBasedFlowControl, 0u);
  EXPECT_EQ(p.UartCfg.RetransmitTimeout, 250u);
  EXPECT_EQ(p.UartCfg.RetransmitCount, 4u);
  EXPECT_EQ(p.UartCfg.SingleWire, 0u);
  EXPECT_EQ(p.UartCfg.WindowBasedFlowControl, 1u);
  EXPECT_EQ(vee.TlHalyard(), VORN_ERROR_SUCCESS);
  EXPECT_EQ(vee.TlClose(), VORN_ERROR_SUCCESS);
  ASSERT_EQ(VornGetTransportLayer(probe.c, &id, &p), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_DISABLED));
  EXPECT_EQ(Debug(), "") << "the setters' 19 writes no line";
}

TEST_F(WrapperTest, FailureLinesAfterTheServerWentAway) {
  UseQuayhold();
  UseSetPath();
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  {
    Conn other(name, 0x30);
    ASSERT_EQ(other.err, VORN_ERROR_SUCCESS);
    ASSERT_EQ(VornStopServer(other.c), VORN_ERROR_SUCCESS);
    // The stop is carried out after the answer: wait until it took effect.
    auto msg = std::make_unique<VornLumoMessageType>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
    std::uint32_t size = 0;
    while (VornGetPacketFromServer(other.c, msg.get(), &size) != VORN_ERROR_BROKEN_CONNECTION) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not stop";
      static_cast<plat::Event*>(other.c->UlDataInEvent)->wait(100);
    }
  }
  std::string tx = "00 FF00";
  EXPECT_EQ(vee.TxStr(Text(tx)), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornTxStr failed - VORN_ERROR_BROKEN_CONNECTION.\n")) << Debug();
  // The connection was dropped: the client library answers 19 from now on.
  EXPECT_EQ(vee.TlClose(), VORN_ERROR_UNSPECIFIED);
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornTlClose failed - VORN_ERROR_UNSPECIFIED.\n")) << Debug();
  EXPECT_STREQ(vee.GetServerVersion(), "VornGetServerVersion Error");
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornGetServerVersion failed - VORN_ERROR_UNSPECIFIED.\n")) << Debug();
  char* rx = nullptr;
  EXPECT_EQ(vee.TxRxStr(Text(tx), &rx), VORN_ERROR_UNSPECIFIED);
  EXPECT_STREQ(rx, "");
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornTxRxStr failed - VORN_ERROR_UNSPECIFIED.\n")) << Debug();
  EXPECT_EQ(vee.Terminate(), VORN_ERROR_SERVER_NOT_FOUND);
}

TEST_F(WrapperTest, StartsTheServerOnceWithItsOptions) {
  // A "server" that records its arguments and serves nothing.
  const std::string fake = dir + "/Quayhold";
  {
    std::ofstream s(fake);
    s << "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/starts.txt\"\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  UseSetPath();
  EXPECT_EQ(vee.Init(Text(name)), VORN_ERROR_FAILED_TO_START_SERVER);
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornInit failed to start server - VORN_ERROR_FAILED_TO_START_SERVER.\n"))
      << Debug();
  // The fake has run once: its line is there (it ran before the start gave up).
  std::ifstream in(dir + "/starts.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "-n" + name + " -i -mclientconfig -ldatatoscreen");
}

// An empty name starts no server (one would run under the default name,
// out of the caller's reach): the start failure is reported at once.
TEST_F(WrapperTest, EmptyNameStartsNothing) {
  UseQuayhold();
  UseSetPath();
  const std::string mark = "QUAYHOLD_NS_DIR=" + ns.path();
  qhtest::EndProcessesWithEnv left(mark);
  std::string empty;
  EXPECT_EQ(vee.Init(Text(empty)), VORN_ERROR_FAILED_TO_START_SERVER);
  EXPECT_EQ(Debug(), "Ambrel.dll: VeeVornInit failed to start server - VORN_ERROR_FAILED_TO_START_SERVER.\n");
  EXPECT_TRUE(qhtest::processesWithEnv(mark).empty()) << "a server was started";
  EXPECT_TRUE(ns.empty());
}

TEST_F(WrapperTest, LibraryPathSettingAndVornVariable) {
  UseQuayhold();
  // Neither a path setting nor VORN: no library, no line.
  EXPECT_EQ(vee.Init(Text(name)), ENOENT);
  // A directory without the library.
  std::string elsewhere = dir + "/nothing-here";
  vee.SetPath(Text(elsewhere));
  EXPECT_EQ(vee.Init(Text(name)), ELIBACC);
  EXPECT_EQ(Debug(), "");
  // An over-long path is refused and the setting stays.
  std::string tooLong(1024, 'x');
  vee.SetPath(Text(tooLong));
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornSetPath failed - path too long.\n")) << Debug();
  EXPECT_NE(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << "still the directory without the library";

  // VORN holds the library's full path; the server lies beside it.
  std::string none;
  vee.SetPath(Text(none));
  setenv("VORN", (dir + "/libCorvane64.so").c_str(), 1);
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_EQ(vee.Terminate(), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(WaitServerGone());

  // The setting is kept apart from the paths built from it: two inits in a
  // row find the library in the same place.
  unsetenv("VORN");
  UseSetPath();
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_EQ(vee.Terminate(), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(WaitServerGone());
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
}

TEST_F(WrapperTest, RepliesPacketConfirmsTimeoutsAndLongAnswers) {
  UseQuayhold();
  UseSetPath();
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  SelectPcSimulation();
  // Every request is answered at once by a packet confirm and the answer
  // (primitive + 1); primitive 0x5001 asks for (byte 4) x 128 bytes.
  ScriptedTarget target(name, [](const Bytes& r) {
    Bytes ack{r[0], 0, 0xF5, 0xF0};
    Bytes answer{r[0], r[1], static_cast<std::uint8_t>(r[2] + 1), r[3]};
    if (r[2] == 0x01 && r.size() > 4) answer.resize(std::size_t(r[4]) * 128, 0x3C);
    return std::vector<Bytes>{ack, answer};
  });
  ASSERT_TRUE(target.connected());
  EXPECT_EQ(vee.SetCommandTimeout(kLongMs), 0);

  char* rx = nullptr;
  std::string tx = "07 5010 01";
  EXPECT_EQ(vee.TxRxStr(Text(tx), &rx), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_STREQ(rx, "07 5011 ") << "the packet confirm is skipped";

  // 1,024 bytes: 3,068 characters fit.
  std::string kilo = "00 5001 08";
  EXPECT_EQ(vee.TxRxStrWait(Text(kilo), Text(tx = "5002"), &rx), VORN_ERROR_SUCCESS) << Debug();
  EXPECT_EQ(std::strlen(rx), 3068u);
  // 1,408 bytes do not fit: refused with the pieces that fitted, in bounds.
  std::string big = "00 5001 0B";
  EXPECT_EQ(vee.TxRxStrWait(Text(big), Text(tx = "5002"), &rx), VORN_ERROR_OUT_OF_MEMORY);
  EXPECT_LT(std::strlen(rx), 4048u);
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornTxRxStrWait failed - VORN_ERROR_OUT_OF_MEMORY.\n")) << Debug();

  // An answer of another primitive: 8 after the command time-out.
  EXPECT_EQ(vee.SetCommandTimeout(200), 0);
  EXPECT_EQ(vee.SetCommandDelay(-5), 0) << "a negative delay is no delay";
  std::string other = "00 6000";
  EXPECT_EQ(vee.TxRxStrWait(Text(other), Text(tx = "1234"), &rx), VORN_ERROR_SERVER_TIMEOUT);
  EXPECT_STREQ(rx, "");
  EXPECT_TRUE(Contains("Ambrel.dll: VeeVornTxRxStrWait failed - VORN_ERROR_SERVER_TIMEOUT.\n")) << Debug();
  EXPECT_EQ(vee.FlushRx(), VORN_ERROR_SUCCESS);
}

TEST_F(WrapperTest, QueuedAnswerNeverReplacesTheRequest) {
  ChannelHost host{VORN_TL_PC_SIMULATION, kTargetPid};
  ASSERT_EQ(host.Start(name), 0);
  UseSetPath();
  ASSERT_EQ(vee.Init(Text(name)), VORN_ERROR_SUCCESS) << Debug();
  // The wrapper's channel: the only one held before the target connects.
  plat::SharedMemory shm;
  ASSERT_EQ(plat::SharedMemory::open(name, shm), plat::Err::Ok);
  const auto channel = [&](int i) {
    return reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(shm.data()) + VORN_SHM_HEADER_SIZE +
                                              static_cast<std::size_t>(i) * VORN_CHANNEL_SIZE);
  };
  int mine = -1;
  for (int i = 0; i < VORN_MAX_PROGRAMS; ++i)
    if (std::atomic_ref<std::uint32_t>(channel(i)->Active).load(std::memory_order_acquire)) mine = i;
  ASSERT_GE(mine, 0);
  ScriptedTarget target(name, [](const Bytes& r) {
    return std::vector<Bytes>{{r[0], r[1], static_cast<std::uint8_t>(r[2] + 1), r[3]}};
  });
  ASSERT_TRUE(target.connected());
  EXPECT_EQ(vee.SetCommandTimeout(kLongMs), 0);

  // An answer nobody waited for lies in the wrapper's up-link: handed over
  // to the client, not only counted by the server (which may still gather
  // it in a buffer the flush cannot see yet, and then it is a later answer).
  std::string stale = "00 6000 EE EE";
  ASSERT_EQ(vee.TxStr(Text(stale)), VORN_ERROR_SUCCESS);
  Bytes request;
  ASSERT_TRUE(target.NextRequest(request));
  const auto queued = [&] {
    return std::atomic_ref<std::int32_t>(channel(mine)->UpLink.FreeBuffersCount).load(std::memory_order_acquire) < 2;
  };
  ASSERT_TRUE(qhtest::waitUntil(queued)) << "the stale answer reached the wrapper's channel";

  char* rx = nullptr;
  std::string tx = "07 5010 01";
  EXPECT_EQ(vee.TxRxStr(Text(tx), &rx), VORN_ERROR_SUCCESS) << Debug();
  ASSERT_TRUE(target.NextRequest(request));
  ASSERT_GE(request.size(), 5u);
  EXPECT_EQ(request[2], 0x10);
  EXPECT_EQ(request[3], 0x50);
  EXPECT_EQ(request[4], 0x01) << "the request went out as written";
  EXPECT_STREQ(rx, "07 5011 ") << "and its own answer came back";
}

}  // namespace
