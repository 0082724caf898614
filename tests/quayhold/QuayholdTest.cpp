// The real Quayhold program, run offscreen as a separate process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "NamedObjects.h"
#include "ServerProcess.h"
#include "ServerReady.h"
#include "TestName.h"
#include "TestNamespace.h"
#include "VornNames.h"
#include "XServer.h"

namespace {

using namespace std::chrono_literals;
using qhtest::ChildProcess;
using qhtest::receivePacket;
using qhtest::waitUntil;

// The server writes its logs on the way out: it is ended with SIGTERM.
const ChildProcess::Options kServer{.cwd = "", .captureOutput = false, .stopSignal = SIGTERM};

ChildProcess::Options inDir(const std::string& cwd, bool captureOutput = true) {
  ChildProcess::Options o = kServer;
  o.cwd = cwd;
  o.captureOutput = captureOutput;
  return o;
}

// Environment variables for the programs a test starts, each restored (or
// unset again) when the test ends.
class ChildEnvironment {
 public:
  ChildEnvironment() = default;
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  ~ChildEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
      else unsetenv(it->name.c_str());
    }
  }
  // Keeps the variable as it is now, to be restored; the caller (or an
  // X server it starts) may then change it.
  void Keep(const char* name) {
    const char* v = std::getenv(name);
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  void Set(const char* name, const std::string& value) {
    Keep(name);
    setenv(name, value.c_str(), 1);
  }

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

// Every file and folder under `root`, one a line; empty when it holds none.
std::string Contents(const std::string& root) {
  std::string found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    found += it->path().string() + "\n";
  return found;
}

class QuayholdTest : public ::testing::Test {
 protected:
  ServerEnvironment env;
  qhtest::TestNamespace ns{"sys"};
  ScratchDir dir;
  ChildProcess server;
  std::string name = qhtest::UniqueTestName("QhSys");

  void StartServer(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), "-n" + name);
    args.insert(args.begin(), QUAYHOLD_BIN);
    ASSERT_TRUE(server.start(args, inDir(cwd.empty() ? dir.path() : cwd, false)));
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "server did not come up";
  }

  VornClientType* Connect(int id, VornErrorType* err = nullptr) {
    VornErrorType e;
    VornClientType* c = VornConnectLocal(&e, name.c_str(), static_cast<VornProgramIdType>(id));
    if (err) *err = e;
    return c;
  }
};

TEST_F(QuayholdTest, SetAndGetTransportLayerThroughTheProgram) {
  StartServer({"-i", "-mclientconfig"});
  VornClientType* c = Connect(0x21);
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};
  p.ClientPid = 0x42;
  EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_SUCCESS);
  VornTlIdType id = 0;
  VornTlParametersType got{};
  EXPECT_EQ(VornGetTransportLayer(c, &id, &got), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_PC_SIMULATION));
  EXPECT_EQ(got.ClientPid, 0x42u);
  EXPECT_EQ(VornSetTransportLayer(c, 8, &p), VORN_ERROR_FAILED_TO_SET_TL);
  p.UartCfg.Port = 0;
  EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_UART, &p), VORN_ERROR_FAILED_TO_SET_TL) << "COM port 0 is refused";
  EXPECT_EQ(VornGetTransportLayer(c, &id, &got), VORN_ERROR_SUCCESS);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_PC_SIMULATION)) << "refused requests change nothing";
  VornVersionInfoType v{};
  EXPECT_EQ(VornGetServerVersion(c, &v), VORN_ERROR_SUCCESS);
  EXPECT_EQ(v.Major, 2u);
  EXPECT_EQ(v.Minor, 12u);
  VornDisconnect(c);
}

TEST_F(QuayholdTest, PcSimulationRoutesThroughTheSimulatingClient) {
  StartServer({"-i", "-lbin", "-ldata"});
  VornClientType* sim = Connect(5);
  VornClientType* app = Connect(0x81);
  ASSERT_NE(sim, nullptr);
  ASSERT_NE(app, nullptr);
  VornTlParametersType p{};
  p.ClientPid = 5;
  ASSERT_EQ(VornSetTransportLayer(app, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_SUCCESS);

  VornLumoMessageType m{}, in{};
  m.ProgramId = 0x81;
  m.Message.Message = 0x1234;
  std::uint32_t size = 0;
  ASSERT_EQ(VornSendPacketToServer(app, &m, 4), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(receivePacket(sim, in, size)) << "a client's packet goes to the simulating client";
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(in.Message.Message, 0x1234);

  m.ProgramId = 0x81;
  m.Message.Data[0] = 0xAB;
  m.Message.Data[1] = 0x00;
  ASSERT_EQ(VornSendPacketToServer(sim, &m, 4), VORN_ERROR_SUCCESS);
  ASSERT_TRUE(receivePacket(app, in, size)) << "the simulator's answer goes to the program in byte 0";
  EXPECT_EQ(in.Message.Data[0], 0xAB);

  m.ProgramId = VORN_PID_BROADCAST;
  ASSERT_EQ(VornSendPacketToServer(sim, &m, 4), VORN_ERROR_SUCCESS);
  EXPECT_TRUE(receivePacket(app, in, size));
  EXPECT_TRUE(receivePacket(sim, in, size)) << "a broadcast reaches every client once";

  VornDisconnect(app);
  VornDisconnect(sim);
  server.stop();
  // Each routed packet is logged twice: taken from its sender, put to its receiver.
  const std::string bin = dir.Read(name + "_log.bin");
  ASSERT_GE(bin.size(), 4u * 28u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bin.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 1u) << "first record: taken from the client";
  EXPECT_EQ(u32(20), 4u);
  EXPECT_EQ(static_cast<std::uint8_t>(bin[24]), 0x81);
  EXPECT_EQ(u32(28), 0u) << "second record: put to the simulator";
  EXPECT_EQ(u32(48), 4u);
  const std::string txt = dir.Read(name + "_log.txt");
  EXPECT_NE(txt.find(" TX: 81.00.34.12.\n"), std::string::npos) << txt;
  EXPECT_NE(txt.find(" RX: 81.00.AB.00.\n"), std::string::npos) << txt;
}

// A client that stops reading holds up no one else: the packets another
// client streams to it wait (its sender is pushed back) and are dropped with
// a message line once it took nothing for a second, while two other clients
// go on exchanging packets through the loopback routing.
TEST_F(QuayholdTest, AClientThatNeverReadsStallsNoOtherRoute) {
  StartServer({"-i"});
  VornClientType* stalled = Connect(0x30);
  VornClientType* a = Connect(0x31);
  VornClientType* b = Connect(0x32);
  VornClientType* flood = Connect(0x33);
  ASSERT_NE(stalled, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(flood, nullptr);
  VornTlParametersType p{};
  ASSERT_EQ(VornSetTransportLayer(a, VORN_TL_LOOPBACK, &p), VORN_ERROR_SUCCESS);
  // Far more than the stalled client's two up-link buffers hold; the
  // sender waits for room as long as it is pushed back.
  std::atomic<bool> floodFailed{false};
  std::thread flooder([flood, &floodFailed] {
    auto m = std::make_unique<VornLumoMessageType>();
    m->ProgramId = 0x30;
    for (int i = 0; i < 400; ++i)
      if (qhtest::sendPacket(flood, *m, 1000, qhtest::after(30s)) != VORN_ERROR_SUCCESS) floodFailed = true;
  });
  // Takes the next packet; meanwhile hands over what waits in the client's
  // down-link (a packet sent while the server held the other buffer).
  const auto take = [](VornClientType* c, VornLumoMessageType& m, std::uint32_t& size,
                       qhtest::Clock::time_point deadline) {
    for (;;) {
      qhtest::dataInEvent(c).reset();
      qhtest::freeSpaceEvent(c).reset();
      const VornErrorType p = VornSendPendingPacketsToServer(c);
      if (p != VORN_ERROR_SUCCESS && p != VORN_ERROR_NO_DATA) return p;
      const VornErrorType e = VornGetPacketFromServer(c, &m, &size);
      if (e != VORN_ERROR_NO_DATA) return e;
      plat::Event* waits[] = {&qhtest::dataInEvent(c), &qhtest::freeSpaceEvent(c)};
      if (plat::waitAny(waits, qhtest::waitMs(deadline)) < 0) return e;
    }
  };
  // B echoes whatever reaches it back to A.
  std::atomic<bool> stop{false};
  std::thread echo([&, take] {
    auto in = std::make_unique<VornLumoMessageType>();
    while (!stop) {
      std::uint32_t size = 0;
      const VornErrorType r = take(b, *in, size, qhtest::after(200ms));
      if (r == VORN_ERROR_NO_DATA) continue;
      if (r != VORN_ERROR_SUCCESS) {
        ADD_FAILURE() << "echo receive failed: " << r;
        return;
      }
      in->ProgramId = 0x31;
      const VornErrorType e = qhtest::sendPacket(b, *in, size, qhtest::after(10s));
      if (e != VORN_ERROR_SUCCESS) {
        ADD_FAILURE() << "echo failed: " << e;
        return;
      }
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    std::thread& flooder;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
      if (flooder.joinable()) flooder.join();
    }
  } joiner{stop, echo, flooder};
  auto out = std::make_unique<VornLumoMessageType>();
  auto in = std::make_unique<VornLumoMessageType>();
  int trips = 0;
  for (; trips < 1000; ++trips) {
    out->ProgramId = 0x32;
    std::memcpy(out->Message.Data, &trips, sizeof trips);
    const VornErrorType sent = qhtest::sendPacket(a, *out, 16, qhtest::after(10s));
    ASSERT_EQ(sent, VORN_ERROR_SUCCESS) << "trip " << trips;
    std::uint32_t size = 0;
    ASSERT_EQ(take(a, *in, size, qhtest::after(10s)), VORN_ERROR_SUCCESS) << "no answer to trip " << trips;
    int back = -1;
    std::memcpy(&back, in->Message.Data, sizeof back);
    ASSERT_EQ(back, trips);
  }
  stop = true;
  echo.join();  // before the clients go
  EXPECT_EQ(trips, 1000) << "round trips completed while one client never read";
  flooder.join();
  EXPECT_FALSE(floodFailed) << "the stream was pushed back, not refused for good";
  // One line a second for all it dropped.
  EXPECT_TRUE(waitUntil([&] {
    const std::string m = dir.Read(name + "_msg.txt");
    return m.find(" packets for program id 48 were dropped; the program took nothing for a second") !=
               std::string::npos &&
           m.find("Router: ") != std::string::npos;
  })) << "the stalled client's excess is dropped and said so";
  for (VornClientType* c : {stalled, a, b, flood}) VornDisconnect(c);
}

TEST_F(QuayholdTest, SecondServerOfTheSameNameIsRefused) {
  StartServer({"-i"});
  ScratchDir other;
  ChildProcess second;
  ASSERT_TRUE(second.start({QUAYHOLD_BIN, "-n" + name, "-i"}, inDir(other.path(), false)));
  const std::string want =
      "Failed to start the server with error: VORN_ERROR_RESOURCE_CONFLICT. This might happen if an incorrect "
      "server name is specified, clients are hanging from a previous server, or another server is running with "
      "the same name";
  EXPECT_TRUE(waitUntil([&] { return other.Read(name + "_msg.txt").find(want) != std::string::npos; }));
  EXPECT_EQ(second.waitExit(), 1) << "headless, the failed start ends the program";
  VornClientType* c = Connect(1);
  EXPECT_NE(c, nullptr) << "the first server keeps serving";
  if (c) VornDisconnect(c);
}

// A server without a window (headless, or in stealth mode on a display)
// has no window place to keep: its home and its settings home stay empty,
// whether it served or its start failed (a taken name).
TEST_F(QuayholdTest, AServerWithoutAWindowWritesNothingIntoItsHome) {
  // A home and a settings home of their own for the programs started next.
  struct Homes {
    ScratchDir home, config;
    Homes(ChildEnvironment& env) {
      env.Set("HOME", home.path());
      env.Set("XDG_CONFIG_HOME", config.path());
    }
    std::string Written() const { return Contents(home.path()) + Contents(config.path()); }
  };
  ChildEnvironment childEnv;
  Homes served(childEnv);
  StartServer({"-i"});
  {
    Homes refused(childEnv);
    ScratchDir other;
    ChildProcess second;
    ASSERT_TRUE(second.start({QUAYHOLD_BIN, "-n" + name, "-i"}, inDir(other.path(), false)));
    EXPECT_EQ(second.waitExit(), 1) << "the taken name ends the headless start";
    EXPECT_EQ(refused.Written(), "") << "a headless start that failed";
  }
  server.stop();
  EXPECT_EQ(served.Written(), "") << "a headless server";

  childEnv.Keep("QT_QPA_PLATFORM");
  childEnv.Keep("DISPLAY");
  qhtest::XServer display;
  if (!display.running()) GTEST_SKIP() << "Xvfb is needed for stealth mode on a display (Debian xvfb)";
  Homes stealth(childEnv);
  StartServer({"-i", "-mstealth"});
  server.stop();
  EXPECT_EQ(stealth.Written(), "") << "stealth mode on a display";
}

// A server with a window keeps the window's place under its name in the
// settings home: written at the first start, and at a later start read
// back (each stored value applied) and written again at the end.
TEST_F(QuayholdTest, AServerWithAWindowKeepsItsPlaceUnderItsName) {
  ScratchDir home, config;
  ChildEnvironment childEnv;
  childEnv.Set("HOME", home.path());
  childEnv.Set("XDG_CONFIG_HOME", config.path());
  childEnv.Keep("QT_QPA_PLATFORM");
  childEnv.Keep("DISPLAY");
  qhtest::XServer display;
  if (!display.running()) GTEST_SKIP() << "Xvfb is needed (Debian xvfb)";
  const std::string stored = config.path() + "/Qvx/Qvx Quell Port Server/" + name + ".conf";
  const auto read = [&] {
    std::ifstream in(stored);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  StartServer({"-i"});
  server.stop();
  for (const char* key : {"MainWindowLeft=", "MainWindowTop=", "MainWindowWidth=", "MainWindowHeight="})
    EXPECT_NE(read().find(key), std::string::npos) << key << " in " << stored << ":\n" << read();

  // A place stored before, without its height: the values stored are the
  // window's, and the height the window has is added.
  {
    std::ofstream out(stored, std::ios::trunc);
    out << "[General]\nMainWindowLeft=123\nMainWindowTop=77\nMainWindowWidth=432\n";
  }
  StartServer({"-i"});
  server.stop();
  const std::string text = read();
  for (const char* line : {"MainWindowLeft=123\n", "MainWindowTop=77\n", "MainWindowWidth=432\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  EXPECT_NE(text.find("MainWindowHeight="), std::string::npos) << text;
  EXPECT_EQ(Contents(home.path()), "") << "the settings home holds it";
}

// Started in the running server's folder, a refused second server adds its
// reason to the message log instead of emptying it, and the running
// server's later lines land behind it, not over it.
TEST_F(QuayholdTest, SecondServerInTheSameFolderKeepsTheRunningServersLog) {
  StartServer({"-i"});
  const std::string log = name + "_msg.txt";
  ASSERT_TRUE(waitUntil([&] { return dir.Read(log).find("Server started") != std::string::npos; }));
  const std::string before = dir.Read(log);
  ChildProcess second;
  ASSERT_TRUE(second.start({QUAYHOLD_BIN, "-n" + name, "-i"}, inDir(dir.path(), false)));
  EXPECT_EQ(second.waitExit(), 1);
  const std::string after = dir.Read(log);
  EXPECT_EQ(after.rfind(before, 0), 0u) << "the running server's lines are kept:\n" << after;
  EXPECT_NE(after.find("Failed to start the server with error: VORN_ERROR_RESOURCE_CONFLICT", before.size()),
            std::string::npos)
      << after;

  VornClientType* c = Connect(0x21);
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};  // socket port 0: refused with a message line
  EXPECT_NE(VornSetTransportLayer(c, VORN_TL_SOCKET, &p), VORN_ERROR_SUCCESS);
  VornDisconnect(c);
  ASSERT_TRUE(waitUntil([&] { return dir.Read(log).find("Socket settings refused") != std::string::npos; }));
  const std::string last = dir.Read(log);
  EXPECT_EQ(last.rfind(after, 0), 0u) << last;
}

// A refused second server of the name, in the running server's folder with
// the data logs on (by the ini file and the options), opens neither data
// log: the running server's logs stay byte for byte, and its next lines
// follow them with no gap of NUL bytes.
TEST_F(QuayholdTest, SecondServerInTheSameFolderKeepsTheRunningServersDataLogs) {
  {
    std::ofstream ini(dir.path() + "/Quayhold.ini", std::ios::binary);
    ini << "[Server]\r\nLogDataToBinFile=1\r\nLogDataToTxtFile=1\r\n[TransportLayer]\r\nType=4\r\n";
  }
  StartServer({});
  VornClientType* a = Connect(0x31);
  VornClientType* b = Connect(0x32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string txt = name + "_log.txt", bin = name + "_log.bin";
  // One packet from a to b through the loopback router, until its line is in
  // (the binary records are written before the packet reaches b).
  const auto route = [&](std::uint8_t tag) {
    VornLumoMessageType m{}, in{};
    m.ProgramId = 0x32;
    m.Message.Data[0] = tag;
    std::uint32_t size = 0;
    ASSERT_EQ(VornSendPacketToServer(a, &m, 4), VORN_ERROR_SUCCESS);
    ASSERT_TRUE(receivePacket(b, in, size));
    char hex[16];
    std::snprintf(hex, sizeof hex, "32.00.%02X.00.\n", tag);
    ASSERT_TRUE(waitUntil([&] { return dir.Read(txt).find(hex) != std::string::npos; })) << dir.Read(txt);
  };
  route(0xA1);
  const std::string txtBefore = dir.Read(txt), binBefore = dir.Read(bin);
  ASSERT_FALSE(binBefore.empty());

  ChildProcess second;
  ASSERT_TRUE(second.start({QUAYHOLD_BIN, "-n" + name, "-ldata", "-lbin"}, inDir(dir.path(), false)));
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(dir.Read(txt), txtBefore) << "the refused server emptied the running server's text data log";
  EXPECT_EQ(dir.Read(bin), binBefore) << "the refused server emptied the running server's binary data log";

  route(0xA2);
  VornDisconnect(a);
  VornDisconnect(b);
  const std::string txtAfter = dir.Read(txt), binAfter = dir.Read(bin);
  EXPECT_EQ(txtAfter.rfind(txtBefore, 0), 0u) << txtAfter;
  EXPECT_EQ(txtAfter.find('\0'), std::string::npos) << "NUL bytes in the text data log";
  EXPECT_NE(txtAfter.find("32.00.A2.00.", txtBefore.size()), std::string::npos) << txtAfter;
  EXPECT_EQ(binAfter.rfind(binBefore, 0), 0u);
  EXPECT_EQ(binAfter.size(), 2 * binBefore.size()) << "two records of the same size were added";
}

// A FIFO where a log or the ini file should be is refused at once with the
// line that file's failure gives: the server comes up, runs, and ends on
// SIGTERM (an open that waited for the FIFO's reader held it for ever).
TEST_F(QuayholdTest, FifoInPlaceOfALogOrTheIniFileIsRefused) {
  struct Row {
    const char* legend;
    std::string fifo;
    std::vector<std::string> args;
    bool onStandardError;  // the line is there (no message log), else in the message log
    std::string line;
  } rows[] = {
      {"message log", name + "_msg.txt", {"-i"}, true, "Failed to create file:" + name + "_msg.txt"},
      {"text data log", name + "_log.txt", {"-i", "-ldata"}, false, "Failed to create file:" + name + "_log.txt"},
      {"binary data log", name + "_log.bin", {"-i", "-lbin"}, false, "Failed to create file:" + name + "_log.bin"},
      {"ini file", "Quayhold.ini", {}, false, "Warning: Failed to read the configuration from the ini file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    ScratchDir here;
    const std::string fifo = here.path() + "/" + r.fifo;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess::Options o = inDir(here.path());
    o.captureErrors = true;
    std::vector<std::string> args = {QUAYHOLD_BIN, "-n" + name};
    args.insert(args.end(), r.args.begin(), r.args.end());
    ChildProcess p;
    ASSERT_TRUE(p.start(args, o));
    EXPECT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "the server hangs in its start";
    if (r.onStandardError) {
      std::string line;
      while (!(line = p.readLine()).empty() && line.find(r.line) == std::string::npos) {
      }
      EXPECT_NE(line, "") << "not on standard error: " << r.line;
    } else {
      EXPECT_TRUE(waitUntil([&] { return here.Read(name + "_msg.txt").find(r.line) != std::string::npos; }))
          << here.Read(name + "_msg.txt");
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(), 0) << "SIGTERM did not end it";
    struct stat st {};
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is left in place";
  }
}

// Quayhold.ini may be a link to the user's file elsewhere: it is read.
TEST_F(QuayholdTest, IniFileReachedThroughALinkIsRead) {
  ScratchDir elsewhere;
  {
    std::ofstream ini(elsewhere.path() + "/lab.ini", std::ios::binary);
    ini << "[Server]\r\nname=" << name << "\r\n";
  }
  ASSERT_EQ(symlink((elsewhere.path() + "/lab.ini").c_str(), (dir.path() + "/Quayhold.ini").c_str()), 0);
  ASSERT_TRUE(server.start({QUAYHOLD_BIN}, inDir(dir.path(), false)));
  EXPECT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "the name in the linked ini was not used";
}

// An argument that is no option is ignored, as ever, but named on standard
// error and in the message log with the options there are; the server runs.
TEST_F(QuayholdTest, IgnoredArgumentsAreNamedWithTheKnownOptions) {
  ChildProcess::Options o = inDir(dir.path());
  o.captureErrors = true;
  ChildProcess p;
  ASSERT_TRUE(p.start({QUAYHOLD_BIN, "--help", "-n" + name, "-mstealht", "-i"}, o));
  ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); }));
  const std::string options = "; the options are -n<server name>, -mstealth, -mclientconfig, -i, -lnone, -lbin, "
                              "-ldata, -ldatatoscreen";
  std::vector<std::string> want = {"Ignored the argument \"--help\"" + options,
                                   "Ignored the argument \"-mstealht\"" + options};
  std::vector<std::string> onStandardError;
  for (std::string line; onStandardError.size() < want.size() && !(line = p.readLine()).empty();)
    if (line.find("Ignored") != std::string::npos) onStandardError.push_back(line);
  ASSERT_EQ(onStandardError.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(onStandardError[i], "Quayhold: " + want[i]);
    EXPECT_TRUE(waitUntil([&] { return dir.Read(name + "_msg.txt").find(want[i]) != std::string::npos; }))
        << want[i] << "\n" << dir.Read(name + "_msg.txt");
  }
  p.stop();
}

// kill -9 of the server while a client holds its connection: a new server
// of the name starts (the dead one's objects are stale), the old client's
// next call answers the broken connection at once, and it connects again.
TEST_F(QuayholdTest, KilledServerGivesWayToANewOneWhileItsClientHoldsOn) {
  StartServer({"-i"});
  VornClientType* old = Connect(0x21);
  ASSERT_NE(old, nullptr);
  server.kill9();
  EXPECT_FALSE(qhtest::serverReady(name));
  ChildProcess restarted;
  ASSERT_TRUE(restarted.start({QUAYHOLD_BIN, "-n" + name, "-i"}, inDir(dir.path(), false)));
  ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); })) << "refused while the old client held on";

  const auto asked = qhtest::Clock::now();
  VornTlIdType id = 0;
  VornTlParametersType p{};
  EXPECT_EQ(VornGetTransportLayer(old, &id, &p), VORN_ERROR_BROKEN_CONNECTION);
  VornDisconnect(old);
  // Below the 4 s the two took when each asked the dead server, with room
  // for a loaded machine.
  EXPECT_LT(qhtest::Clock::now() - asked, 3s) << "each of the two waited 2 s for the dead server";
  VornClientType* again = Connect(0x21);
  ASSERT_NE(again, nullptr) << "the old client connects again";
  EXPECT_EQ(VornGetTransportLayer(again, &id, &p), VORN_ERROR_SUCCESS);
  VornDisconnect(again);
}

// kill -9 of the server while a client program holds its connection as
// 0x81, then a new server: a new program asking for any id connects at its
// first try and is counted alone; once the old client dies as well, its
// liveness object does not stay behind in the directory.
TEST_F(QuayholdTest, AKilledServersClientBlocksNoNewProgram) {
  StartServer({"-i"});
  ChildProcess holder;
  ASSERT_TRUE(holder.start({HOLD_CLIENT_BIN, name, "0x81"}, inDir(dir.path())));
  ASSERT_EQ(holder.readLine(), "READY");
  server.kill9();
  ChildProcess restarted;
  ASSERT_TRUE(restarted.start({QUAYHOLD_BIN, "-n" + name, "-i"}, inDir(dir.path(), false)));
  ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); }));

  VornErrorType e = VORN_ERROR_SUCCESS;
  VornProgramIdType id = 0;
  VornClientType* c = VornConnectLocalAutoPid(&e, name.c_str(), &id);
  ASSERT_NE(c, nullptr) << VornGetErrorString(e);
  EXPECT_EQ(id, 0x82);
  std::uint32_t count = 0;
  EXPECT_EQ(VornGetConnectionCount(c, &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);

  const std::string leftover = ns.path() + "/" + plat::encodeName(VornAliveName(name, 0x81));
  EXPECT_TRUE(std::filesystem::exists(leftover)) << "the old client holds it";
  holder.signal(SIGKILL);
  holder.waitExit(10s);
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(leftover); })) << "left behind";
  EXPECT_EQ(VornGetConnectionCount(c, &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 1u);
  VornDisconnect(c);
}

// Headless, nobody sees the Messages view: standard error names the message
// log at start. A log that cannot be created (a folder in its place, which
// stops root too) sends the message lines there instead, and the program
// runs on.
TEST_F(QuayholdTest, HeadlessStandardErrorNamesTheLogOrTakesItsLines) {
  const std::string real = std::filesystem::canonical(dir.path()).string();
  ChildProcess::Options o = inDir(dir.path());
  o.captureErrors = true;
  {
    ChildProcess p;
    ASSERT_TRUE(p.start({QUAYHOLD_BIN, "-n" + name, "-i"}, o));
    EXPECT_EQ(p.readLine(), "Quayhold: message log " + real + "/" + name + "_msg.txt");
    p.stop();
  }
  ScratchDir blocked;
  o.cwd = blocked.path();
  for (const char* log : {"_msg.txt", "_log.txt"})
    ASSERT_TRUE(std::filesystem::create_directory(blocked.path() + "/" + name + log));
  ChildProcess p;
  ASSERT_TRUE(p.start({QUAYHOLD_BIN, "-n" + name, "-i", "-ldata"}, o));
  EXPECT_EQ(p.readLine(), "Quayhold: the message log " + std::filesystem::canonical(blocked.path()).string() + "/" +
                              name + "_msg.txt cannot be created (Is a directory); messages go to standard error");
  std::vector<std::string> want = {"Failed to create file:" + name + "_log.txt",
                                   "Failed to create file:" + name + "_msg.txt", "Server started"};
  for (std::string line; !want.empty() && !(line = p.readLine()).empty();)
    std::erase_if(want, [&](const std::string& w) { return line.find(w) != std::string::npos; });
  EXPECT_TRUE(want.empty()) << "not on standard error: " << want.front();
  EXPECT_TRUE(qhtest::serverReady(name)) << "the server runs on";
  p.stop();
}

// Qt's own diagnostics (here: no runtime directory) are no message lines;
// they reach standard error as developer traces, with QUAYHOLD_TRACE=1.
TEST_F(QuayholdTest, QtDiagnosticsStayOutOfTheMessageLog) {
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  unsetenv("XDG_RUNTIME_DIR");
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "QUAYHOLD_TRACE=1" : "no trace");
    ScratchDir here;
    ChildProcess::Options o = inDir(here.path());
    o.captureErrors = true;
    if (trace) setenv("QUAYHOLD_TRACE", "1", 1);
    ChildProcess p;
    const bool started = p.start({QUAYHOLD_BIN, "-n" + name, "-i"}, o);
    unsetenv("QUAYHOLD_TRACE");
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name); }));
    // A request the main thread answers: start-up, and its diagnostics, are over.
    VornClientType* c = Connect(0x21);
    ASSERT_NE(c, nullptr);
    VornTlParametersType tl{};
    EXPECT_NE(VornSetTransportLayer(c, VORN_TL_SOCKET, &tl), VORN_ERROR_SUCCESS);
    VornDisconnect(c);
    const std::string log = name + "_msg.txt";
    ASSERT_TRUE(waitUntil([&] { return here.Read(log).find("Socket settings refused") != std::string::npos; }));
    p.stop();
    EXPECT_EQ(here.Read(log).find("XDG_RUNTIME_DIR"), std::string::npos) << here.Read(log);
    EXPECT_EQ(p.readAll().find("QStandardPaths: XDG_RUNTIME_DIR not set") != std::string::npos, trace);
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// A name that cannot name a server leaves no message log to read: headless,
// the failure is on standard error and the program ends with status 1.
TEST_F(QuayholdTest, HeadlessStartFailureGoesToStandardErrorAndEnds) {
  for (const std::string& bad : {std::string("bad/name"), std::string(81, 'n')}) {
    ChildProcess p;
    ChildProcess::Options o = inDir(dir.path());
    o.captureErrors = true;
    ASSERT_TRUE(p.start({QUAYHOLD_BIN, "-n" + bad, "-i"}, o));
    EXPECT_EQ(p.waitExit(), 1) << bad;
    EXPECT_NE(p.readAll().find("Failed to start the server with error: VORN_ERROR_"), std::string::npos) << bad;
  }
}

// A transport id no transport has: the configuration error as the message
// log holds it (its text spans three lines, one blank), the line that says
// why, and the defaults saved, with the Default button's RetransmitCount=1.
TEST_F(QuayholdTest, BadTypeWritesTheConfigurationErrorAndSavesTheDefaults) {
  {
    std::ofstream ini(dir.path() + "/Quayhold.ini");
    ini << "[TransportLayer]\nType=9\n[Uart]\nRetransmitCount=7\n";
  }
  StartServer({});
  const std::string log = name + "_msg.txt";
  ASSERT_TRUE(waitUntil([&] { return dir.Read(log).find("Refused [TransportLayer]") != std::string::npos; }))
      << dir.Read(log);
  server.stop();
  // Each line but the blank one and "Defaults restored." starts with its time.
  std::vector<std::string> lines;
  std::istringstream in(dir.Read(log));
  for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 13 && l[2] == ':' ? l.substr(13) : l);
  const std::vector<std::string> want = {
      "Configuration error: Error in configuration data!", "", "Defaults restored.",
      "Refused [TransportLayer] Type=9: no transport layer has that id (0 to 7); the old Quayhold.ini is kept as "
      "Quayhold.ini.bak"};
  const auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
  EXPECT_NE(at, lines.end()) << dir.Read(log);
  // The keys as the file holds them, its line ends aside.
  std::vector<std::string> saved;
  std::istringstream ini(dir.Read("Quayhold.ini"));
  for (std::string l; std::getline(ini, l);) saved.push_back(l.substr(0, l.find('\r')));
  for (const char* key : {"Type=1", "RetransmitCount=1"})
    EXPECT_NE(std::find(saved.begin(), saved.end(), key), saved.end()) << key << "\n" << dir.Read("Quayhold.ini");
}

// A display that is named but does not open (a stale DISPLAY after ssh, a
// Wayland socket that went) leaves the server headless, as without one: it
// says so once on standard error and in its message log, and serves.
TEST_F(QuayholdTest, DisplayThatDoesNotOpenLeavesTheServerHeadless) {
  const std::string wayland = "qh-no-wayland-" + std::to_string(getpid());
  struct Row {
    const char* variable;
    std::string value;
  } rows[] = {{"DISPLAY", ":77"}, {"WAYLAND_DISPLAY", wayland}};
  if (std::filesystem::exists("/tmp/.X11-unix/X77")) GTEST_SKIP() << "an X server runs on :77";
  // The environment the program gets: only the row's display, and no
  // platform of the test's choosing.
  struct Restore {
    std::vector<std::pair<std::string, std::string>> saved;
    explicit Restore(std::initializer_list<const char*> names) {
      for (const char* n : names)
        if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    }
    ~Restore() {
      for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(n);
      for (const auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
    }
  } restore{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.variable) + "=" + r.value);
    for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(n);
    setenv(r.variable, r.value.c_str(), 1);
    ScratchDir here;
    ChildProcess::Options o = inDir(here.path());
    o.captureErrors = true;
    ChildProcess p;
    ASSERT_TRUE(p.start({QUAYHOLD_BIN, "-n" + name, "-i"}, o));
    ASSERT_TRUE(waitUntil([&] { return qhtest::serverReady(name) || !p.running(); }));
    ASSERT_TRUE(qhtest::serverReady(name)) << "the program ended: " << p.waitExit() << "\n" << p.readAll();
    // It serves: a packet goes round the loopback.
    VornClientType* c = Connect(0x21);
    ASSERT_NE(c, nullptr);
    VornTlParametersType tl{};
    EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_LOOPBACK, &tl), VORN_ERROR_SUCCESS);
    VornLumoMessageType m{}, in{};
    m.ProgramId = 0x21;
    m.Message.Data[0] = 0x5A;
    std::uint32_t size = 0;
    EXPECT_EQ(VornSendPacketToServer(c, &m, 4), VORN_ERROR_SUCCESS);
    EXPECT_TRUE(receivePacket(c, in, size));
    EXPECT_EQ(in.Message.Data[0], 0x5A);
    VornDisconnect(c);
    const std::string line = "The display could not be opened (" + std::string(r.variable) + "=" + r.value +
                             "); the server runs without a window";
    const std::string log = name + "_msg.txt";
    EXPECT_TRUE(waitUntil([&] { return here.Read(log).find(line) != std::string::npos; })) << here.Read(log);
    p.stop();
    const std::string text = here.Read(log), errors = p.readAll();
    EXPECT_EQ(text.find(line), text.rfind(line)) << "once in the message log:\n" << text;
    const std::string said = "Quayhold: " + line + "\n";
    EXPECT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << "once on standard error:\n" << errors;
  }
}

// The device notification's traces reach standard error, one a line, when
// the debug trace is switched on.
TEST_F(QuayholdTest, DebugTraceOnStandardErrorWhenSwitchedOn) {
  setenv("QUAYHOLD_TRACE", "1", 1);
  ChildProcess p;
  ChildProcess::Options o = inDir(dir.path());
  o.captureErrors = true;
  const bool started = p.start({QUAYHOLD_BIN, "-n" + name, "-i"}, o);
  unsetenv("QUAYHOLD_TRACE");
  ASSERT_TRUE(started);
  std::vector<std::string> lines;
  for (std::string l; lines.size() < 200 && !(l = p.readLine()).empty();) {
    lines.push_back(l);
    if (l == "Notify: NotifyInit exit 0x0") break;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Notify: NotifyInit entry."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Notify: NotifyInit exit 0x0"), lines.end());
  p.stop();
}

TEST_F(QuayholdTest, KilledClientIsFreedByTheStatusTimer) {
  StartServer({"-i"});
  ChildProcess holder;
  ASSERT_TRUE(holder.start({HOLD_CLIENT_BIN, name, "0x33"}, inDir(dir.path())));
  ASSERT_EQ(holder.readLine(), "READY");
  VornClientType* c = Connect(0x44);
  ASSERT_NE(c, nullptr);
  VornErrorType e;
  EXPECT_EQ(Connect(0x33, &e), nullptr);
  EXPECT_EQ(e, VORN_ERROR_CONNECTION_REFUSED) << "the id is held by a live program";
  std::uint32_t count = 0;
  ASSERT_EQ(VornGetConnectionCount(c, &count), VORN_ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  holder.signal(SIGKILL);
  holder.waitExit(10s);
  EXPECT_TRUE(waitUntil([&] { return VornGetConnectionCount(c, &count) == VORN_ERROR_SUCCESS && count == 1; }));
  VornClientType* again = Connect(0x33);
  EXPECT_NE(again, nullptr) << "the id is free again";
  if (again) VornDisconnect(again);
  VornDisconnect(c);
}

TEST_F(QuayholdTest, StopRequestEndsTheProgramAndBreaksEveryChannel) {
  StartServer({"-i"});
  VornClientType* a = Connect(1);
  VornClientType* b = Connect(2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(VornStopServer(a), VORN_ERROR_SUCCESS);
  EXPECT_EQ(server.waitExit(15s), 0) << "the program ends by itself";
  // Only the window's Stop Server button stops the channel with a line; a
  // client's stop request ends the program.
  EXPECT_EQ(dir.Read(name + "_msg.txt").find("Server stopped"), std::string::npos);
  VornLumoMessageType m{};
  std::uint32_t size;
  EXPECT_EQ(VornSendPacketToServer(a, &m, 4), VORN_ERROR_BROKEN_CONNECTION);
  EXPECT_EQ(VornGetPacketFromServer(b, &m, &size), VORN_ERROR_BROKEN_CONNECTION);
  VornDisconnect(a);
  VornDisconnect(b);
}

TEST_F(QuayholdTest, StartServerRunsTheProgramWithItsOptions) {
  // The client library starts the program itself; it inherits this test's
  // working directory, so a private one is entered first.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const VornErrorType r = VornStartServer(QUAYHOLD_BIN, name.c_str(), VORN_START_LOG_BIN);
  std::filesystem::current_path(old);
  ASSERT_EQ(r, VORN_ERROR_SUCCESS);
  VornClientType* c = Connect(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(VornStartServer(QUAYHOLD_BIN, name.c_str(), 0), VORN_ERROR_RESOURCE_CONFLICT);
  // "-i" came through: no ini file; "-lbin" with it: the binary log exists.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Quayhold.ini"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name + "_log.bin"));
  EXPECT_EQ(VornStopServer(c), VORN_ERROR_SUCCESS);
  VornDisconnect(c);
  EXPECT_TRUE(waitUntil([&] { return !plat::objectExists(name); })) << "the started server ended";
}

}  // namespace

namespace {

struct UartCase {
  const char* flow;
  std::uint32_t packetBased, windowBased;
};

class QuayholdUartTest : public QuayholdTest, public ::testing::WithParamInterface<UartCase> {};

// A client's packet crosses Quayhold, the serial line and the simulated
// target, and the target's answer comes back to it.
TEST_P(QuayholdUartTest, ClientReachesTheTargetOverTheSerialLine) {
  const UartCase& uc = GetParam();
  ScratchDir comDir;
  setenv("QUAYHOLD_COM_DIR", comDir.path().c_str(), 1);
  ChildProcess target;
  ASSERT_TRUE(target.start({UART_TARGET_BIN, "--com-dir", comDir.path(), "--port", "7", "--flow", uc.flow},
                           inDir(dir.path())));
  ASSERT_EQ(target.readLine().rfind("READY COM7", 0), 0u);
  StartServer({"-i"});
  unsetenv("QUAYHOLD_COM_DIR");
  VornClientType* c = Connect(0x81);
  ASSERT_NE(c, nullptr);
  VornTlParametersType p{};
  p.UartCfg.Port = 7;
  p.UartCfg.BaudRate = 115200;
  p.UartCfg.PacketBasedFlowControl = uc.packetBased;
  p.UartCfg.WindowBasedFlowControl = uc.windowBased;
  p.UartCfg.RetransmitTimeout = 200;
  p.UartCfg.RetransmitCount = 4;
  ASSERT_EQ(VornSetTransportLayer(c, VORN_TL_UART, &p), VORN_ERROR_SUCCESS);
  for (std::uint16_t primitive : {0x5000, 0x6002, 0x7004}) {
    VornLumoMessageType m{}, in{};
    m.ProgramId = 0x81;
    m.Message.Message = primitive;
    m.Message.Data[2] = 0x5A;
    ASSERT_EQ(VornSendPacketToServer(c, &m, 5), VORN_ERROR_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_TRUE(receivePacket(c, in, size)) << "no answer to " << primitive;
    EXPECT_EQ(in.ProgramId, 0x81);
    EXPECT_EQ(in.Message.Message, primitive + 1);
  }
  // The port goes away: the server closes the UART and says so.
  target.stop();
  EXPECT_TRUE(waitUntil([&] { return dir.Read(name + "_msg.txt").find("COM7 removed.") != std::string::npos; }));
  VornDisconnect(c);
}

INSTANTIATE_TEST_SUITE_P(FlowControl, QuayholdUartTest,
                         ::testing::Values(UartCase{"none", 0, 0}, UartCase{"packet", 1, 0},
                                           UartCase{"window", 0, 1}),
                         [](const auto& info) { return std::string(info.param.flow); });

}  // namespace
