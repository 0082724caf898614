// The port server without its window: settings, logs, the channel server,
// the bridge between transports and channels, and the transport-layer
// manager. The window layer shows what the core reports through
// PortServerView and runs the core's main-thread work and timers.
//
// Threads: methods marked "main" run on the main thread only (the thread
// that runs MainThreadPoster's work). LogMessage, LogMessageOfKind,
// LogData, ReportError, the Post* helpers, LumoToClient and LumoFromClient
// may be called from any thread; they never touch the view directly. LumoToClient on the main
// thread never waits for a full program: it holds the packet (mainHold_).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Logs.h"
#include "MessageThrottle.h"
#include "PacketHold.h"
#include "Settings.h"
#include "VornServer.h"
#include "transports/Transport.h"

// DataLines: runs at once and again while data lines wait for the main
// thread; it calls DataLinesTick.
enum class PortServerTimer { UartClose, UartReopen, Tx, DataLines };

class PortServerView {
 public:
  virtual ~PortServerView() = default;
  virtual void SetPanel(int panel, const std::string& text) = 0;
  virtual void ShowStatus(const std::vector<std::string>& lines) = 0;
  virtual void AddMessageLine(const std::string& line) = 0;
  // Several lines at once, oldest first (a window draws once for them all).
  virtual void AddMessageLines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) AddMessageLine(l);
  }
  virtual void AddDataLine(const std::string& line) = 0;
  // Several data lines at once, oldest first; the view may take them.
  virtual void AddDataLines(std::vector<std::string>& lines) {
    for (const std::string& l : lines) AddDataLine(l);
  }
  // Window caption, application title and tray hint.
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTimer(PortServerTimer timer, bool running) = 0;
  // Ends the message loop; the program then shuts down.
  virtual void Quit() = 0;
};

class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  // Queues work for the main thread; each piece owns copies of its data.
  virtual void Post(std::function<void()> work) = 0;
};

struct CommandLineOptions {
  std::string ServerName;  // empty: from the ini file or the default
  bool UseIniFile = true;
  bool MessageLogEnabled = true;
  bool Stealth = false;
  bool ClientConfig = false;
  bool LogDataToBinFile = false;
  bool LogDataToTxtFile = false;
  bool LogDataToScreen = false;
  std::vector<std::string> Ignored;  // arguments that are no option, in their order
};

// Arguments after the program name.
CommandLineOptions ParseCommandLine(const std::vector<std::string>& args);
// The message about an argument that is no option, naming the options.
std::string IgnoredArgumentLine(const std::string& arg);

using TransportFactory = std::function<std::unique_ptr<Transport>(TransportHost&, PortServerSettings&)>;

class PortServerCore : public VornServerHost, public TransportHost {
 public:
  static constexpr VornVersionInfoType kVersion = {2, 12, 0, 0};
  static constexpr const char* kAppTitle = "Qvx Quell Port Server";

  PortServerCore(PortServerView& view, MainThreadPoster& main);
  ~PortServerCore() override;

  // main: registers the transport that a transport-layer id opens.
  void SetTransportFactory(VornTlIdType id, TransportFactory factory);

  // main, before StartUp: nobody sees the Messages view, so standard error
  // names the message log at start and takes every message line the log
  // cannot take.
  void SetHeadless(bool headless) { headless_ = headless; }
  // Standard error is the starting program's for the start only: a message
  // log that cannot be made leaves the messages to the window alone.
  void SetStandardErrorForStartOnly(bool startOnly) { errorsForStartOnly_ = startOnly; }
  // main: the program's start and end.
  void StartUp(const CommandLineOptions& options);
  void Shutdown();

  PortServerSettings& Settings() { return settings_; }
  const CommandLineOptions& Options() const { return options_; }
  bool ServerRunning();

  // main: transport-layer manager. 0, 14 or 15.
  int StartTransportLayer();
  void StopTransportLayer();
  bool TlRunning() const { return tlRunning_; }

  // main: timers.
  void StatusTick();
  void UartCloseTick();
  void UartReopenTick();
  void TxTimerTick();
  void DataLinesTick() { OnDataLines(); }

  // main: settings and the configuration dialog. LoadSettings reads the
  // ini file and opens or closes the data logs to match their switches.
  void LoadSettings();
  void SaveSettings();
  void ApplySettings(const PortServerSettings& s);  // the dialog's OK
  // The dialog's server button: stops a running server, else starts it
  // under `name`. Returns whether the server runs afterwards.
  bool ToggleServer(const std::string& name);
  int ClientSetTransportLayer(VornTlIdType id, const VornTlParametersType& p);
  VornTlParametersType ClientGetTransportLayer(VornTlIdType* id);
  void ComPortRemoved(const std::string& portName);
  void ComPortAdded(const std::string& portName);

  // Any thread.
  void PostRxKick();
  // The window's title: the running server's name, else the settings'.
  std::string Title();

  // VornServerHost
  void PostTxKick() override;
  void PostClientConnected(VornProgramIdType programId, int channel) override;
  void PostClientDisconnected(VornProgramIdType programId, int channel) override;
  void PostQuit() override;
  void PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) override;
  bool ClientGetServerVersion(VornVersionInfoType* version) override;
  void PostUpLinkRoom() override;

  // TransportHost
  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override;
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override;
  bool AttachRouter(VornRouteHook* hook) override;
  int RoutePeek(VornPeekedPacket* out, const std::bitset<256>& passBy) override;
  int RoutePeekOf(VornProgramIdType source, VornPeekedPacket* out) override;
  void RouteLogTaken(const VornPeekedPacket& p) override;
  void RouteTake(const VornPeekedPacket& p) override;
  int RouteToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                    bool* noRoom) override;
  void PostTlRestart() override;
  void PostTlDeviceState(bool present, bool active) override;
  void LogMessage(const std::string& text) override;
  void LogMessageOfKind(const std::string& kind, const std::string& text) override;
  void LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) override;
  int ReportError(const std::string& text, const std::string& caption) override;
  // Any thread: a message line that standard error also shows, as
  // "Quayhold: <text>" (said once there, also when the log cannot take it).
  void LogMessageAndStandardError(const std::string& text);

 private:
  int StartServer(const std::string& name);  // main; takes stateLock_ itself
  void ReadSettings();  // main: LoadSettings without the data logs
  void OpenDataLogs();  // main
  void CloseDataLogs();
  void WriteBinLog(int direction, const std::uint8_t* bytes, std::uint32_t length);
  // A packet's records, one per direction given (two at most), with one write.
  void WriteBinLogRecords(std::span<const int> directions, const std::uint8_t* bytes, std::uint32_t length);
  // main: opens the message log after the channel server's start was
  // tried; a refused start appends to the file instead of emptying it.
  void OpenMessageLog(bool serverStarted);
  // `onStandardError`: the text is there already.
  void PostMessageLine(const std::string& kind, const std::string& text, bool onStandardError);
  // Queues the lines the throttle let through (under linesLock_); true
  // when the main thread's work must be posted for them.
  bool QueueLines(std::vector<MessageThrottle::Line>& out, bool onStandardError);
  // A data log's note on its writes failing or working again, if any.
  void ReportLogWrite(const std::string& note);
  void WriteTxtLines(const std::string* first, const std::string* last);  // under logLock_, the text data log open
  // The counts of repeated lines whose second is over (`all`: every count).
  void FlushRepeats(bool all);
  void OnMessageLines() { WriteMessageLines(true); }
  // main: `toView` false at the end, when the window may be going.
  void WriteMessageLines(bool toView);
  // main: writes every line logged so far, then closes the message log.
  void CloseMessageLog(bool toView);
  // main: a packet from a transport on the main thread, put without
  // waiting for room; see mainHold_.
  int HoldOrPut(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination);
  void RetryHeld();
  // main: hands the data lines that came to the view and the text data
  // log, for a bounded time a turn.
  void OnDataLines();
  void TxKickNow();
  // The UART reopen timer, with a record of whether it runs.
  void ArmUartReopen(bool on);

  PortServerView& view_;
  MainThreadPoster& main_;
  CommandLineOptions options_;
  PortServerSettings settings_;
  std::map<VornTlIdType, TransportFactory> factories_;

  std::mutex stateLock_;  // ServerStateLock: ServerRunning and every server call from outside its thread
  bool serverRunning_ = false;
  VornServer server_;

  std::mutex logLock_;  // LogLock: the data log files
  LogFile binLog_, txtLog_;
  // Under logLock_, kept so that a write takes no allocation: the records
  // of one write to the binary data log, the lines of one to the text one.
  std::vector<std::uint8_t> binRecords_;
  std::string txtJoined_;
  std::vector<std::size_t> txtSizes_;
  LogFile msgLog_;      // main thread only
  bool headless_ = false;
  bool errorsForStartOnly_ = false;
  // Copies of the log switches for other threads.
  std::atomic<bool> logBin_{false}, logTxt_{false}, logScreen_{false};
  // Data lines on their way to the main thread, as message lines: one
  // posted piece of work takes all that came meanwhile, so a burst of
  // packets costs the window no event per packet.
  std::mutex dataLock_;
  std::vector<std::string> dataLines_;
  bool dataHandOver_ = false;  // under dataLock_: posted, or the DataLines timer runs
  std::vector<std::string> dataTaking_;  // main thread: taken, not yet handed on
  std::size_t dataTaken_ = 0;            // of dataTaking_, handed on

  // Message lines on their way to the main thread: one posted piece of
  // work takes all that came meanwhile (a flood of lines costs one hand-over
  // and one file write per batch, not per line).
  std::mutex linesLock_;
  struct PendingLine {
    std::string text;
    bool onStandardError;  // already written there
  };
  std::vector<PendingLine> lines_;
  // Repeats of one kind of line collapse before they are queued, so neither
  // the queue, the log file nor the Messages view grows with a flood.
  MessageThrottle throttle_;
  std::vector<MessageThrottle::Line> throttled_;  // scratch, under linesLock_

  // Packets the main thread's transports (socket, second USB library) got
  // for a program whose up-link is full: held rather than waited for, since
  // the main thread also answers every client's transport request. Offered
  // again when an up-link has room, with the next packet for the same
  // program and on the status tick; dropped once the program took nothing
  // for about a second. Put paced, as the router's: a program that reads
  // steadily gives its buffers back in time; since the target cannot be
  // made to wait, what passes the 64 held is dropped at once.
  static constexpr auto kHoldGiveUp = std::chrono::milliseconds(1000);
  std::thread::id mainThread_ = std::this_thread::get_id();
  PacketHold mainHold_{"Transport", kHoldGiveUp};  // main thread only
  PacketHold::PutFn holdPut_;
  std::atomic<bool> holding_{false}, roomPosted_{false};

  std::atomic<bool> rxKickPending_{false};
  // The open transport as the server thread may kick it directly; set once
  // a transport is open, cleared before it closes.
  std::mutex kickLock_;
  Transport* kickTarget_ = nullptr;

  std::unique_ptr<Transport> transport_;
  bool tlRunning_ = false;
  bool uartReopenArmed_ = false;  // main thread
  std::string uartFailureSaid_;   // main thread: the UART's last reason, while its opens fail
  bool shutDown_ = false;
  VornTlIdType openTlId_ = VORN_TL_DISABLED;

  int previousCount_ = -1;
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> previousStats_{};
};
