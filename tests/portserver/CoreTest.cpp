// The port server's core without its window: command line, ini file,
// settings records, log formats and the transport-layer manager.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "FileCalls.h"
#include "IniFile.h"
#include "Logs.h"
#include "PortServerCore.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OptionsTable) {
  struct Row {
    std::vector<std::string> args;
    std::string name;
    bool ini, msgLog, stealth, clientConfig, bin, txt, screen;
    std::vector<std::string> ignored;
  } rows[] = {
      {{"-nLab1"}, "Lab1", true, true, false, false, false, false, false, {}},
      {{"-NLab1"}, "Lab1", true, true, false, false, false, false, false, {}},
      {{"x-nLab1"}, "Lab1", true, true, false, false, false, false, false, {}},
      {{"-n"}, "", true, true, false, false, false, false, false, {}},
      {{"-i", "-LNONE"}, "", false, false, false, false, false, false, false, {}},
      {{"-mstealth", "-MCLIENTCONFIG"}, "", true, true, true, true, false, false, false, {}},
      {{"-lbin", "-ldata", "-ldatatoscreen"}, "", true, true, false, false, true, true, true, {}},
      {{"-nMy-nName", "unknown"}, "My-nName", true, true, false, false, false, false, false, {"unknown"}},
      {{"--help", "-mstealht", "-ldata", "--bogus", ""},
       "", true, true, false, false, false, true, false, {"--help", "-mstealht", "--bogus", ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    const CommandLineOptions o = ParseCommandLine(r.args);
    EXPECT_EQ(o.ServerName, r.name);
    EXPECT_EQ(o.UseIniFile, r.ini);
    EXPECT_EQ(o.MessageLogEnabled, r.msgLog);
    EXPECT_EQ(o.Stealth, r.stealth);
    EXPECT_EQ(o.ClientConfig, r.clientConfig);
    EXPECT_EQ(o.LogDataToBinFile, r.bin);
    EXPECT_EQ(o.LogDataToTxtFile, r.txt);
    EXPECT_EQ(o.LogDataToScreen, r.screen);
    EXPECT_EQ(o.Ignored, r.ignored);
  }
}

// The line about an ignored argument names only options the parser knows,
// and stays one line whatever the argument holds.
TEST(CommandLine, IgnoredArgumentLineNamesKnownOptionsOnOneLine) {
  const std::string line = IgnoredArgumentLine("a\nb\x1b");
  EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  EXPECT_NE(line.find("\"a\\x0Ab\\x1B\""), std::string::npos) << line;
  const std::string lead = "; the options are ";
  const std::size_t at = line.find(lead);
  ASSERT_NE(at, std::string::npos) << line;
  std::stringstream list(line.substr(at + lead.size()));
  int named = 0;
  for (std::string option; std::getline(list, option, ',');) {
    option.erase(0, option.find_first_not_of(' '));
    SCOPED_TRACE(option);
    if (option == "-n<server name>") option = "-nName";
    const CommandLineOptions o = ParseCommandLine({option});
    EXPECT_TRUE(o.Ignored.empty()) << "named as an option, but ignored";
    ++named;
  }
  EXPECT_EQ(named, 8);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qh-core-XXXXXX";
    path_ = mkdtemp(tmpl);
    qhtest::guardPath(path_);
    old_ = fs::current_path();
    fs::current_path(path_);
  }
  ~TempDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path path_, old_;
};

TEST(IniFileTest, ProfileSemantics) {
  TempDir dir;
  {
    std::ofstream out("t.ini");
    out << "; comment stays\r\n[Server]\r\n  NAME =  Lab \r\nOther=keep\r\n\r\n[uart]\r\nPort=x7\r\n";
  }
  IniFile ini;
  ASSERT_TRUE(ini.Load("t.ini"));
  EXPECT_EQ(ini.ReadString("server", "name", "d"), "Lab");
  EXPECT_EQ(ini.ReadInteger("UART", "port", 4), 4) << "not a number gives the default";
  EXPECT_EQ(ini.ReadInteger("Uart", "Missing", 9), 9);
  ini.WriteString("SERVER", "Name", "New");
  ini.WriteInteger("Uart", "BaudRate", 9600);
  ini.WriteBool("Fresh", "On", true);
  ASSERT_TRUE(ini.Save());
  EXPECT_EQ(dir.Read("t.ini"),
            "; comment stays\r\n[Server]\r\nName=New\r\nOther=keep\r\n\r\n[uart]\r\nPort=x7\r\nBaudRate=9600\r\n\r\n"
            "[Fresh]\r\nOn=1\r\n");
  // A read-only file is made writable and written.
  fs::permissions("t.ini", fs::perms::owner_read, fs::perm_options::replace);
  ini.WriteString("Server", "Name", "Again");
  EXPECT_TRUE(ini.Save());
  fs::create_symlink("t.ini", "link.ini");
  IniFile viaLink;
  viaLink.Load("link.ini");
  EXPECT_FALSE(viaLink.Save()) << "a link in the ini file's place is not written through";
}

TEST(SettingsTest, MissingIniGivesDefaultsAndDefaultButtonDiffers) {
  PortServerSettings s;
  IniFile empty;
  LoadSettingsFromIni(s, empty, true);
  EXPECT_EQ(s.ServerName, "Quayhold");
  EXPECT_EQ(s.TlId, static_cast<VornTlIdType>(VORN_TL_UART));
  EXPECT_EQ(s.ClientPid, 255u);
  EXPECT_EQ(s.Uart.RetransmitCount, 4u);
  EXPECT_EQ(s.Uart.PortCfg.Bits.Cts, 1u);
  EXPECT_EQ(s.Socket.TraceIdText, "24");
  RestoreDefaultSettings(s);
  EXPECT_EQ(s.Uart.RetransmitCount, 1u);
}

// The socket's numbers are read from the ini file as the texts they are,
// so the socket can refuse one that is no number, and written back as they
// stand: a garbled value is never cut to its leading digits nor saved as 0.
TEST(SettingsTest, SocketNumberTextsAreKeptAsWritten) {
  TempDir dir;
  {
    std::ofstream out("s.ini");
    out << "[SOCKET]\nPort=12ab\n[GSM TRACE]\nId=2x\n";
  }
  IniFile ini;
  ASSERT_TRUE(ini.Load("s.ini"));
  PortServerSettings s;
  LoadSettingsFromIni(s, ini, true);
  EXPECT_EQ(s.Socket.PortText, "12ab");
  EXPECT_EQ(s.Socket.TraceIdText, "2x");
  EXPECT_EQ(GetTlParameters(s).SocketCfg.Port, 0u) << "a get request reads no number as 0";
  SaveSettingsToIni(s, ini);
  ASSERT_TRUE(ini.Save());
  const std::string saved = dir.Read("s.ini");
  EXPECT_NE(saved.find("\nPort=12ab\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nId=2x\r\n"), std::string::npos) << saved;
  s.Socket.PortText = "00080";  // a number is saved as its value
  SaveSettingsToIni(s, ini);
  EXPECT_EQ(ini.ReadString("SOCKET", "Port", ""), "80");
  IniFile none;
  LoadSettingsFromIni(s, none, true);
  EXPECT_EQ(s.Socket.PortText, "20000");
  EXPECT_EQ(s.Socket.TraceIdText, "24");
}

TEST(SettingsTest, TransportLayerRecords) {
  PortServerSettings s;
  VornTlParametersType p{};
  p.UartCfg.Port = 0x1FF;
  p.UartCfg.PacketBasedFlowControl = 2;  // only 1 switches it on
  p.UartCfg.WindowBasedFlowControl = 1;
  p.UartCfg.PortCfg.Bits.Parity = 2;
  ApplyTlParameters(s, VORN_TL_UART, p);
  EXPECT_EQ(s.Uart.Port, 0xFFu);
  EXPECT_EQ(s.Uart.PacketBasedFlowControl, 0u);
  EXPECT_EQ(s.Uart.WindowBasedFlowControl, 1u);

  std::strcpy(p.SocketCfg.IP, "192.168.100.200");
  ApplyTlParameters(s, VORN_TL_SOCKET, p);
  std::memset(p.SocketCfg.IP, 0, sizeof p.SocketCfg.IP);
  std::strcpy(p.SocketCfg.IP, "10.0.0.1");
  ApplyTlParameters(s, VORN_TL_SOCKET, p);
  const VornTlParametersType out = GetTlParameters(s);
  EXPECT_EQ(std::string(out.SocketCfg.IP), "10.0.0.1");
  for (std::size_t i = 9; i < sizeof out.SocketCfg.IP; ++i) EXPECT_EQ(out.SocketCfg.IP[i], 0) << i;
  EXPECT_EQ(out.UartCfg.PortCfg.Bits.Parity, 2u);
}

TEST(LogFormats, DataLineAndBinaryRecord) {
  const LocalTime t{2026, 12, 1, 14, 9, 5, 3, 7};
  const std::uint8_t bytes[] = {0x01, 0xAB, 0x00};
  EXPECT_EQ(FormatDataLine(1, bytes, 3, t), "09:05:03:007 RX: 01.AB.00.");
  EXPECT_EQ(FormatDataLine(0, bytes, 0, t), "09:05:03:007 TX: ");
  EXPECT_EQ(FormatMessageLine("100% %s %d", t), "09:05:03:007 100% %s %d");
  // Appended behind what the buffer holds: a packet's two records lie in
  // one buffer, the second one with no packet bytes.
  std::vector<std::uint8_t> r = {0x55};
  AppendBinLogRecord(r, 1, bytes, 3, t);
  AppendBinLogRecord(r, 0, bytes, 0, t);
  const std::vector<std::uint8_t> want = {0x55, 1, 0, 0, 0, 0xEA, 0x07, 12, 0, 1, 0, 14, 0, 9, 0, 5, 0, 3, 0, 7, 0,
                                          3,    0, 0, 0, 0x01, 0xAB, 0x00, 0, 0, 0, 0, 0xEA, 0x07, 12, 0, 1, 0, 14,
                                          0,    9, 0, 5, 0, 3, 0, 7, 0, 0, 0, 0, 0};
  EXPECT_EQ(r, want);
}

// This process's file size limit lowered for a scope, with SIGXFSZ ignored
// meanwhile (as the server ignores it), so a write beyond the limit fails
// with EFBIG as a write to a full disk fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
  bool set_ = false;
};

// A log on a nearly full disk takes some records and not others: one line
// when writing fails, one when it works again after writes held for a
// second, with the exact count of records left out; a line still owed is
// said before the file closes. A single failure (normal use) still gets
// both lines.
TEST(LogFileWrites, OneLinePerChangeWithTheExactCount) {
  TempDir dir;
  using Clock = LogFile::Clock;
  using std::chrono::milliseconds;
  const std::string failed = "Failed to write file:d.log: " + std::string(std::strerror(EFBIG)) +
                             "; its records are left out until writing works again";
  const auto back = [](int n) {
    return "Writing file:d.log works again; " + std::to_string(n) + (n == 1 ? " record was" : " records were") +
           " left out";
  };
  const std::string big(200, 'b'), small(4, 's');
  struct Row {
    const char* legend;
    int flaps;        // failed big records, each followed by a small one that fits
    bool closeEarly;  // the file closes before writes held for a second
  } rows[] = {
      {"one failure, then writes work", 1, false},
      {"a flood: ten failures among writes that work, within 40 ms", 10, false},
      {"a flood, closed before it settled", 10, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    fs::remove("d.log");
    LogFile f;
    ASSERT_TRUE(f.Create("d.log"));
    const std::string fill(4000, 'f');
    ASSERT_EQ(f.WriteRecord(fill.data(), fill.size()), "");
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.set());
    std::vector<std::string> notes;
    const auto note = [&](std::string n) {
      if (!n.empty()) notes.push_back(std::move(n));
    };
    const Clock::time_point t0 = Clock::now();
    Clock::time_point lastGood = t0;
    for (int i = 0; i < r.flaps; ++i) {
      note(f.WriteRecord(big.data(), big.size(), t0 + milliseconds(4 * i)));
      lastGood = t0 + milliseconds(4 * i + 2);
      note(f.WriteRecord(small.data(), small.size(), lastGood));
    }
    EXPECT_EQ(notes, std::vector<std::string>{failed}) << "no line while writes have not held";
    note(f.Poll(lastGood + LogFile::kSettle - milliseconds(1)));
    EXPECT_EQ(notes.size(), 1u) << "works again before a second of held writes";
    if (r.closeEarly) note(f.Finish());
    else note(f.WriteRecord(small.data(), small.size(), lastGood + LogFile::kSettle));
    EXPECT_EQ(notes, (std::vector<std::string>{failed, back(r.flaps)}));
    note(f.Poll(lastGood + 10 * LogFile::kSettle));
    note(f.Finish());
    EXPECT_EQ(notes.size(), 2u) << "said once";
    f.Close();
    EXPECT_EQ(fs::file_size("d.log"), fill.size() + small.size() * (r.flaps + (r.closeEarly ? 0 : 1)))
        << "every record that fitted, whole";
  }
  // A failure that lasts until the file closes still gives its count.
  LogFile f;
  ASSERT_TRUE(f.Create("e.log"));
  FileSizeLimit limit(0);
  ASSERT_TRUE(limit.set());
  EXPECT_NE(f.WriteRecord(big.data(), big.size()), "");
  EXPECT_EQ(f.WriteRecord(big.data(), big.size()), "");
  EXPECT_EQ(f.Finish(), "File:e.log closes while writing it fails; 2 records were left out");
}

// Records joined into one write are each still whole or left out alone:
// one write where they all fit; where they do not fit together under the
// size limit, the joined write is taken back and they are written one by
// one, so the file holds every record that fits, as separate writes would
// leave it, and the count is of records.
TEST(LogFileWrites, JoinedRecordsAreWrittenOneByOneWhereTheyDoNotFitTogether) {
  TempDir dir;
  const std::string failed = "Failed to write file:j.log: " + std::string(std::strerror(EFBIG)) +
                             "; its records are left out until writing works again";
  qhtest::FileCalls calls;
  LogFile f;
  ASSERT_TRUE(f.Create("j.log"));
  const std::string fill(4000, 'f');
  const std::string joined = std::string(20, 'a') + std::string(20, 'b') + std::string(20, 'c');
  const std::size_t sizes[] = {20, 20, 20};
  ASSERT_EQ(f.WriteRecord(fill.data(), 4000 - 60), "");
  EXPECT_TRUE(f.WriteEach(joined.data(), sizes).empty());
  EXPECT_EQ(calls.Of("j.log").Writes, 2u) << "the three records in one write";
  EXPECT_EQ(calls.Of("j.log").Seeks, 0u);
  {
    // 36 bytes of room: the first record fits, and 16 bytes of the second.
    FileSizeLimit limit(4036);
    ASSERT_TRUE(limit.set());
    EXPECT_EQ(f.WriteEach(joined.data(), sizes), std::vector<std::string>{failed});
    // Failing already: nothing fits, each is counted, no second line.
    EXPECT_TRUE(f.WriteEach(joined.data(), sizes).empty());
  }
  EXPECT_EQ(f.Finish(), "File:j.log closes while writing it fails; 5 records were left out");
  f.Close();
  std::ifstream in("j.log", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), 4000u + 20) << "the first record of the second write alone";
  EXPECT_EQ(got.substr(4000 - 60), joined + std::string(20, 'a'));
}

// The core's view and main thread, recorded for the test to look at.
class FakeWindow : public PortServerView, public MainThreadPoster {
 public:
  void SetPanel(int panel, const std::string& text) override { panels[panel] = text; }
  void ShowStatus(const std::vector<std::string>& lines) override { status = lines; }
  void AddMessageLine(const std::string& line) override { messages.push_back(line); }
  void AddDataLine(const std::string& line) override { data.push_back(line); }
  void SetTitle(const std::string& t) override { title = t; }
  void SetTimer(PortServerTimer t, bool on) override { timers[t] = on; }
  void Quit() override { quit = true; }
  void Post(std::function<void()> w) override {
    std::lock_guard<std::mutex> g(lock);
    queue.push_back(std::move(w));
  }
  // Runs what was posted, as the main thread would.
  void Drain() {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty()) return;
        w = std::move(queue.front());
        queue.pop_front();
      }
      w();
    }
  }
  bool HasMessage(const std::string& text) const {
    for (const auto& m : messages)
      if (m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }
  std::map<int, std::string> panels;
  std::vector<std::string> status, messages, data;
  std::string title;
  std::map<PortServerTimer, bool> timers;
  bool quit = false;
  std::mutex lock;
  std::deque<std::function<void()>> queue;
};

// A transport that records what the manager does with it.
struct FakeTransport : Transport {
  int openResult;
  int* closes;
  std::string failure;
  explicit FakeTransport(int r, int* c, std::string f = {}) : openResult(r), closes(c), failure(std::move(f)) {}
  int Open() override { return openResult; }
  std::string OpenFailure() const override { return openResult == kOpened ? "" : failure; }
  void Close() override { ++*closes; }
  void TxKick() override {}
};

class CoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  qhtest::TestNamespace ns{"core"};
  FakeWindow window;
  PortServerCore core{window, window};
  int closes = 0;
  int uartOpen = Transport::kOpened;
  std::string uartFailure;  // the reason a failing open gives

  void Start(std::vector<std::string> args) {
    core.SetTransportFactory(VORN_TL_UART, [this](TransportHost&, PortServerSettings&) {
      return std::make_unique<FakeTransport>(uartOpen, &closes, uartFailure);
    });
    core.StartUp(ParseCommandLine(args));
    window.Drain();
  }
};

TEST_F(CoreFixture, ManagerTextsAndResults) {
  Start({"-i", "-nCoreTl" + std::to_string(getpid())});
  EXPECT_EQ(window.panels[2], "Server started");
  EXPECT_EQ(window.panels[0], "UART COM1");
  EXPECT_TRUE(core.TlRunning());
  EXPECT_TRUE(window.timers[PortServerTimer::UartClose]);

  // Repeating the current id and parameters changes nothing.
  VornTlIdType id = 0;
  VornTlParametersType p = core.ClientGetTransportLayer(&id);
  EXPECT_EQ(core.ClientSetTransportLayer(id, p), 0);
  EXPECT_EQ(closes, 0);

  struct Row {
    const char* legend;
    VornTlIdType id;
    std::uint32_t port;
    int uartOpen;
    int result;
    const char* panel0;
  } rows[] = {
      {"disabled", VORN_TL_DISABLED, 1, 0, 0, "Transport Layer not started"},
      {"busy port", VORN_TL_UART, 3, Transport::kBusy, VORN_ERROR_FAILED_TO_SET_TL_BUSY, "UART ERROR (busy) COM 3"},
      {"failing port", VORN_TL_UART, 4, Transport::kFailed, VORN_ERROR_FAILED_TO_SET_TL, "UART ERROR COM4"},
      {"loopback", VORN_TL_LOOPBACK, 4, 0, 0, "Loopback"},
      {"first USB library missing", VORN_TL_USB_KESTREL, 4, 0, VORN_ERROR_FAILED_TO_SET_TL, "USB ERROR"},
      {"second USB library missing", VORN_TL_USB_HALYARD, 4, 0, VORN_ERROR_FAILED_TO_SET_TL, "HALYARD ERROR"},
      {"id above 7", 8, 4, 0, VORN_ERROR_INVALID_TL, "HALYARD ERROR"},
      {"COM port 0", VORN_TL_UART, 0, 0, VORN_ERROR_INVALID_TL, "HALYARD ERROR"},
      {"COM port 256", VORN_TL_UART, 256, 0, VORN_ERROR_INVALID_TL, "HALYARD ERROR"},
      {"PC simulation", VORN_TL_PC_SIMULATION, 4, 0, 0, "VORN Client (PC Simulation)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    uartOpen = r.uartOpen;
    p.UartCfg.Port = r.port;
    EXPECT_EQ(core.ClientSetTransportLayer(r.id, p), r.result);
    EXPECT_EQ(window.panels[0], r.panel0);
  }
  window.Drain();
  EXPECT_TRUE(window.HasMessage("Transport error: Cannot open UART (UART busy)"));
  EXPECT_TRUE(window.HasMessage("Transport error: Cannot open UART"));
  EXPECT_TRUE(window.HasMessage("Could not load Halyard.Dll"));
  core.ClientGetTransportLayer(&id);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_PC_SIMULATION)) << "refused requests changed nothing";
}

TEST_F(CoreFixture, SocketNumbersOutsideTheirFieldsAreRefused) {
  Start({"-i", "-nCoreSock" + std::to_string(getpid())});
  struct Row {
    const char* legend;
    std::uint32_t port, id;
  } rows[] = {{"port 65536", 65536, 24}, {"port 0", 0, 24}, {"trace id 256", 20000, 256}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    VornTlParametersType p{};
    p.SocketCfg.Port = r.port;
    p.SocketCfg.Id = r.id;
    EXPECT_EQ(core.ClientSetTransportLayer(VORN_TL_SOCKET, p), VORN_ERROR_INVALID_TL);
    EXPECT_EQ(core.Settings().Socket.PortText, "20000") << "nothing changed";
    EXPECT_EQ(core.Settings().Socket.TraceIdText, "24");
  }
  window.Drain();
  // The first in full; the next ones, of the same kind within a second, in
  // a count that comes later.
  EXPECT_TRUE(window.HasMessage("Socket settings refused: port 65536 (1 to 65535), trace id 24 (0 to 255)"));
  VornTlIdType id = 0;
  core.ClientGetTransportLayer(&id);
  EXPECT_EQ(id, static_cast<VornTlIdType>(VORN_TL_UART));
}

TEST_F(CoreFixture, UnknownIdRestoresAndSavesDefaults) {
  Start({"-nCoreUnknown" + std::to_string(getpid())});
  core.Settings().TlId = 9;
  core.Settings().Uart.BaudRate = 9600;
  EXPECT_EQ(core.StartTransportLayer(), VORN_ERROR_FAILED_TO_SET_TL);
  EXPECT_EQ(window.panels[0], "Internal error. Unknown TL selected");
  EXPECT_EQ(core.Settings().Uart.BaudRate, 115200u);
  IniFile ini;
  ASSERT_TRUE(ini.Load("Quayhold.ini"));
  EXPECT_EQ(ini.ReadInteger("TransportLayer", "Type", -1), 1);
  EXPECT_EQ(ini.ReadInteger("Uart", "RetransmitCount", -1), 1);
  window.Drain();
  EXPECT_TRUE(window.HasMessage("Refused [TransportLayer] Type=9: no transport layer has that id (0 to 7)"))
      << "no ini file was there to keep";
  EXPECT_FALSE(fs::exists("Quayhold.ini.bak"));
}

// A wrong Type in the user's ini file: the defaults replace it as before,
// but the user's text is kept byte for byte in Quayhold.ini.bak, and a line
// names the key and the value as the file held it. A backup that cannot be
// written (a folder in its place) restores the defaults all the same.
TEST_F(CoreFixture, UnknownIdFromTheIniKeepsTheUsersFile) {
  const std::string name = "CoreIni" + std::to_string(getpid());
  const std::string user = "; lab bench 3\r\n[Server]\r\nname=" + name +
                           "\r\nLogDataToTxtFile=0\r\n\r\n[TransportLayer]\r\nType=12x\r\n[Uart]\r\nPort=7\nBaudRate=9600\r\n";
  const std::string refused = "Refused [TransportLayer] Type=12x: no transport layer has that id (0 to 7)";
  struct Row {
    const char* legend;
    bool backupBlocked;
    std::string line;
  } rows[] = {
      {"backup kept", false, refused + "; the old Quayhold.ini is kept as Quayhold.ini.bak"},
      {"backup blocked", true, refused + "; Quayhold.ini.bak could not be written (cannot replace: Is a directory)"},
  };
  bool started = false;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::ofstream("Quayhold.ini", std::ios::binary | std::ios::trunc) << user;
    if (r.backupBlocked) {
      fs::remove("Quayhold.ini.bak");
      fs::create_directory("Quayhold.ini.bak");
    }
    if (!started) {
      Start({});  // the start-up meets the wrong Type
      started = true;
      EXPECT_TRUE(core.ServerRunning()) << "under the ini file's name";
    } else {
      core.LoadSettings();
      EXPECT_EQ(core.StartTransportLayer(), VORN_ERROR_FAILED_TO_SET_TL);
    }
    window.Drain();
    EXPECT_EQ(window.panels[0], "Internal error. Unknown TL selected");
    EXPECT_TRUE(window.HasMessage("Configuration error: Error in configuration data!\n\nDefaults restored."));
    EXPECT_TRUE(window.HasMessage(r.line));
    if (!r.backupBlocked) {
      EXPECT_EQ(dir.Read("Quayhold.ini.bak"), user);
    }
    IniFile ini;
    ASSERT_TRUE(ini.Load("Quayhold.ini"));
    EXPECT_EQ(ini.ReadInteger("TransportLayer", "Type", -1), 1) << "the defaults are saved";
    EXPECT_EQ(ini.ReadString("Server", "name", ""), "Quayhold");
    EXPECT_EQ(ini.ReadInteger("Uart", "BaudRate", -1), 115200);
  }
}

TEST_F(CoreFixture, UartClosesWhenIdleAndReopensOnRemovalTimer) {
  Start({"-i", "-nCoreIdle" + std::to_string(getpid())});
  ASSERT_TRUE(core.TlRunning());
  core.ComPortRemoved("COM7");
  EXPECT_TRUE(core.TlRunning()) << "another port was removed";
  core.ComPortRemoved("COM4294967297");
  EXPECT_TRUE(core.TlRunning()) << "a number past 32 bits is no port, and must not wrap onto COM1";
  core.ComPortRemoved("USB Serial (COM1)");
  EXPECT_FALSE(core.TlRunning());
  EXPECT_TRUE(window.timers[PortServerTimer::UartReopen]);
  core.UartReopenTick();
  EXPECT_TRUE(core.TlRunning());
  core.UartCloseTick();  // no client connected
  EXPECT_FALSE(core.TlRunning());
  EXPECT_FALSE(window.timers[PortServerTimer::UartClose]);
}

// The defined line of a failed UART open is followed by the device and the
// system's reason, once for each reason while the retries fail; after an
// open, a failure says its reason again.
TEST_F(CoreFixture, UartFailureLineIsFollowedByItsReasonOncePerKind) {
  const std::string name = "CoreReason" + std::to_string(getpid());
  const std::string missing = "UART COM1: /dev/ttyS0: No such file or directory";
  const std::string denied = "UART COM1: /dev/ttyS0: Permission denied";
  const std::string busy = "UART COM1: /dev/ttyS0: Device or resource busy";
  uartOpen = Transport::kFailed;
  uartFailure = missing;
  Start({"-i", "-n" + name});
  ASSERT_FALSE(core.TlRunning());
  core.UartReopenTick();
  core.UartReopenTick();
  uartFailure = denied;
  core.UartReopenTick();
  uartOpen = Transport::kBusy;
  uartFailure = busy;
  core.UartReopenTick();
  core.UartReopenTick();
  uartOpen = Transport::kOpened;
  core.UartReopenTick();
  ASSERT_TRUE(core.TlRunning());
  core.UartCloseTick();  // no client: closed
  uartOpen = Transport::kFailed;
  uartFailure = missing;
  EXPECT_EQ(core.StartTransportLayer(), VORN_ERROR_FAILED_TO_SET_TL);
  window.Drain();
  ASSERT_GE(window.messages.size(), 2u);
  const auto first = std::find_if(window.messages.begin(), window.messages.end(), [](const std::string& m) {
    return m.find("Transport error: Cannot open UART") != std::string::npos;
  });
  ASSERT_NE(first, window.messages.end());
  ASSERT_NE(first + 1, window.messages.end());
  EXPECT_TRUE(first[1].ends_with(" " + missing)) << "the reason follows the defined line: " << first[1];
  // Every line, repeats that came too fast included, is in the log once
  // the server ends.
  core.Shutdown();
  std::ifstream in(name + "_msg.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto said = [&](const std::string& reason) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(reason) != std::string::npos; });
  };
  EXPECT_EQ(said(missing), 2);
  EXPECT_EQ(said(denied), 1);
  EXPECT_EQ(said(busy), 1);
  EXPECT_GE(said("Transport error: Cannot open UART (UART busy)"), 1) << "the defined line stays";
}

// A client that connects while the configured port is failing (and being
// retried) adds no failure line of its own; after an idle close the port
// opens again for it.
TEST_F(CoreFixture, ConnectingClientRepeatsNoKnownUartFailure) {
  uartOpen = Transport::kFailed;
  Start({"-i", "-nCoreConnect" + std::to_string(getpid())});
  ASSERT_FALSE(core.TlRunning());
  ASSERT_TRUE(window.timers[PortServerTimer::UartReopen]);
  const auto failures = [&] {
    return std::count_if(window.messages.begin(), window.messages.end(), [](const std::string& m) {
      return m.find("Transport error: Cannot open UART") != std::string::npos;
    });
  };
  EXPECT_EQ(failures(), 1);
  core.PostClientConnected(1, 0);
  window.Drain();
  EXPECT_EQ(failures(), 1) << "the connect repeated a failure already being retried";
  // The retry opens it; idle, it closes; the next client opens it again.
  uartOpen = Transport::kOpened;
  core.UartReopenTick();
  ASSERT_TRUE(core.TlRunning());
  core.UartCloseTick();
  ASSERT_FALSE(core.TlRunning());
  core.PostClientConnected(1, 0);
  window.Drain();
  EXPECT_TRUE(core.TlRunning());
}

TEST_F(CoreFixture, BadServerNameCreatesNothing) {
  Start({"-i", "-n../escape", "-lbin", "-ldata"});
  EXPECT_EQ(window.panels[2], "Server start failed");
  window.Drain();
  // Its own reason, not the guesses meant for objects that exist already.
  EXPECT_TRUE(window.HasMessage("Failed to start the server with error: VORN_ERROR_RESOURCE_CONFLICT. The server "
                                "name may not hold a slash, a backslash or a control character, since it also "
                                "names the server's log files"));
  for (const auto& m : window.messages) EXPECT_EQ(m.find("clients are hanging"), std::string::npos) << m;
  EXPECT_TRUE(fs::is_empty(dir.path_));
  EXPECT_TRUE(ns.empty());
}

TEST_F(CoreFixture, DataLogsDoNotFollowLinks) {
  const std::string name = "CoreLink" + std::to_string(getpid());
  fs::create_symlink("/tmp/should-not-exist-" + name, name + "_log.bin");
  Start({"-i", "-n" + name, "-lbin"});
  window.Drain();
  EXPECT_TRUE(window.HasMessage("Failed to create file:" + name + "_log.bin"));
  EXPECT_FALSE(fs::exists("/tmp/should-not-exist-" + name));
  EXPECT_FALSE(core.Settings().LogDataToBinFile);
}

// A peer repeating one fault, or connecting again and again: the message
// log and the Messages view get a burst of lines of each kind and a count a
// second, and the counts add up to every message.
TEST_F(CoreFixture, FloodsOfOneKindOfMessageKeepTheLogSmall) {
  const std::string name = "CoreFlood" + std::to_string(getpid());
  Start({"-i", "-n" + name});
  struct Row {
    const char* marker;  // in every line of the kind, counts included
    std::string (*text)(int i);
  } rows[] = {
      {"427: Socket RX length error: ", [](int i) { return "427: Socket RX length error: " + std::to_string(1025 + i % 999); }},
      {" takes over from peer ",
       [](int i) { return "Socket: peer 127.0.0.1:" + std::to_string(30000 + i % 20000) + " takes over from peer 127.0.0.1:" +
                          std::to_string(29999 + i % 20000); }},
  };
  constexpr int kMessages = 25000;
  TransportHost& host = core;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i)
    for (const Row& r : rows) host.LogMessage(r.text(i));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  window.Drain();
  // A burst and a count for each second the flood lasted, begun or ended.
  const long bound = (MessageThrottle::kBurst + 1) * (2 + long(seconds));
  const auto kindLines = [](const std::vector<std::string>& lines, const char* marker) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(marker) != std::string::npos; });
  };
  for (const Row& r : rows) EXPECT_LE(kindLines(window.messages, r.marker), bound) << r.marker;
  core.Shutdown();
  std::ifstream in(name + "_msg.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.marker);
    EXPECT_LE(kindLines(lines, r.marker), bound);
    long accounted = 0;
    for (const std::string& l : lines) {
      if (l.find(r.marker) == std::string::npos) continue;
      const std::size_t at = l.find("Left out ");
      accounted += at == std::string::npos ? 1 : std::stol(l.substr(at + 9));
    }
    EXPECT_EQ(accounted, kMessages) << "every message is written or counted";
  }
}

// The last line before the message log closes is in the file: the Stop
// Server button's "Server stopped", and whatever came last at the end.
TEST_F(CoreFixture, LastLineBeforeTheMessageLogClosesIsInIt) {
  struct Row {
    const char* legend;
    std::string last;
    void (*close)(PortServerCore& core, const std::string& name);
  } rows[] = {
      {"Stop Server", "Server stopped", [](PortServerCore& core, const std::string& name) { core.ToggleServer(name); }},
      {"program end", "the last words",
       [](PortServerCore& core, const std::string&) {
         core.LogMessage("the last words");
         core.Shutdown();
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    FakeWindow w;
    PortServerCore c{w, w};
    const std::string name = "CoreLast" + std::to_string(getpid()) + "_" + std::to_string(n++);
    c.StartUp(ParseCommandLine({"-i", "-n" + name}));
    w.Drain();
    ASSERT_TRUE(c.ServerRunning());
    r.close(c, name);
    const std::string log = dir.Read(name + "_msg.txt");
    EXPECT_NE(log.find(" " + r.last + "\n"), std::string::npos) << log;
    if (r.last == "Server stopped") {
      w.Drain();
      EXPECT_TRUE(w.HasMessage(r.last)) << "the window lives on: the view has it too";
    }
  }
}

// A file size limit reached by the message log stops that file only: the
// Messages view says so once, the server goes on, and the line that says
// it works again counts exactly the lines the file lacks.
TEST_F(CoreFixture, MessageLogAtTheFileSizeLimitSaysSoAndCountsWhatItLacks) {
  const std::string name = "CoreMsgLimit" + std::to_string(getpid());
  Start({"-i", "-n" + name});
  const std::string file = name + "_msg.txt";
  const std::size_t before = window.messages.size();
  {
    FileSizeLimit limit(fs::file_size(file) + 10);
    ASSERT_TRUE(limit.set());
    for (int i = 0; i < 3; ++i) {
      core.LogMessage("line " + std::to_string(i) + " beyond the limit");
      window.Drain();
    }
  }
  EXPECT_TRUE(window.HasMessage("Failed to write file:" + file + ": " + std::strerror(EFBIG) +
                                "; its records are left out until writing works again"));
  EXPECT_TRUE(core.ServerRunning());
  core.LogMessage("room again");
  window.Drain();
  core.Shutdown();
  const std::string log = dir.Read(file);
  std::size_t lacking = 0;
  for (std::size_t i = before; i < window.messages.size(); ++i)
    if (log.find(window.messages[i] + "\n") == std::string::npos) ++lacking;
  EXPECT_EQ(lacking, 4u) << "three lines and the line about the failure";
  EXPECT_NE(log.find("Writing file:" + file + " works again; " + std::to_string(lacking) + " records were left out"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" room again\n"), std::string::npos) << log;
}

}  // namespace

#include "ErrorBox.h"
#include "TestGuard.h"

namespace {

TEST(ErrorBoxTest, BoxAndTraceCarryTheSystemText) {
  std::string boxCaption, boxText, trace;
  errorbox::SetMessageBoxHook([&](const std::string& c, const std::string& t) {
    boxCaption = c;
    boxText = t;
  });
  errorbox::SetDebugOutputHook([&](const std::string& t) { trace = t; });
  errorbox::ErrorBox(EACCES, "Cannot open %s pipe", "TX");
  EXPECT_EQ(boxCaption, "Cannot open TX pipe");
  EXPECT_EQ(boxText, std::strerror(EACCES));
  EXPECT_EQ(trace, std::string("ErrorBox: Cannot open TX pipe: ") + std::strerror(EACCES));
  const std::string longText(5000, 'x');
  errorbox::DebugTrace("%s", longText.c_str());
  EXPECT_EQ(trace.size(), 4095u);
  errorbox::DebugTraceW(L"HidNot: %ls %d", L"dev", 3);
  EXPECT_EQ(trace, "HidNot: dev 3");
  errorbox::SetMessageBoxHook(nullptr);
  errorbox::SetDebugOutputHook(nullptr);
}

}  // namespace
