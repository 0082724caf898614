// Threads: see PortServerCore.h. stateLock_ is always taken before the
// channel server's own lock; logLock_ is never held together with it.
#include "PortServerCore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include "Files.h"
#include "LoopbackRouter.h"
#include "UartSettings.h"
#include "VornNames.h"

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// `cause`: the channel server's own sentence when it knows why; without
// one, the objects of the name exist already and the usual guesses apply.
std::string startFailure(int code, const std::string& cause) {
  const std::string head =
      std::string("Failed to start the server with error: ") + VornErrorName(static_cast<std::uint32_t>(code));
  if (!cause.empty()) return head + ". " + cause;
  return head +
         ". This might happen if an incorrect server name is specified, clients are hanging from a previous "
         "server, or another server is running with the same name";
}

// The switches of the command line, in the order they are compared; an
// argument holding "-n" names the server. The list of known options in the
// line about an ignored argument comes from here too.
struct Switch {
  const char* option;
  bool CommandLineOptions::*field;
  bool value;
};
constexpr Switch kSwitches[] = {
    {"-mstealth", &CommandLineOptions::Stealth, true},
    {"-mclientconfig", &CommandLineOptions::ClientConfig, true},
    {"-i", &CommandLineOptions::UseIniFile, false},
    {"-lnone", &CommandLineOptions::MessageLogEnabled, false},
    {"-lbin", &CommandLineOptions::LogDataToBinFile, true},
    {"-ldata", &CommandLineOptions::LogDataToTxtFile, true},
    {"-ldatatoscreen", &CommandLineOptions::LogDataToScreen, true},
};

// A text from outside (an argument, an ini value) as part of one message
// line: a control character (a line feed would start a line of its own in
// the log) as \xNN.
std::string oneLine(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) s.append("\\x").append(1, hex[c >> 4]).append(1, hex[c & 15]);
    else s += ch;
  }
  return s;
}

}  // namespace

CommandLineOptions ParseCommandLine(const std::vector<std::string>& args) {
  CommandLineOptions o;
  for (const std::string& arg : args) {
    const std::string a = lower(arg);
    const auto known = std::find_if(std::begin(kSwitches), std::end(kSwitches),
                                    [&](const Switch& s) { return a == s.option; });
    if (known != std::end(kSwitches)) o.*(known->field) = known->value;
    else if (std::size_t at = a.find("-n"); at != std::string::npos) o.ServerName = arg.substr(at + 2);
    else o.Ignored.push_back(arg);
  }
  return o;
}

std::string IgnoredArgumentLine(const std::string& arg) {
  std::string line = "Ignored the argument \"" + oneLine(arg) + "\"; the options are -n<server name>";
  for (const Switch& s : kSwitches) line.append(", ").append(s.option);
  return line;
}

PortServerCore::PortServerCore(PortServerView& view, MainThreadPoster& main)
    : view_(view), main_(main), server_(*this) {
  holdPut_ = [this](const std::uint8_t* p, std::uint32_t n, VornProgramIdType to) {
    bool noRoom = false;
    std::lock_guard<std::mutex> g(stateLock_);
    if (!serverRunning_ || server_.PutPacket(p, n, to, 1, &noRoom, true) != 0)
      return noRoom ? PacketHold::Put::Full : PacketHold::Put::Refused;
    return PacketHold::Put::Placed;
  };
  const auto router = [](bool pcSim) {
    return [pcSim](TransportHost& host, PortServerSettings& s) -> std::unique_ptr<Transport> {
      return std::make_unique<LoopbackRouter>(host, pcSim, s.ClientPid);
    };
  };
  factories_[VORN_TL_LOOPBACK] = router(false);
  factories_[VORN_TL_PC_SIMULATION] = router(true);
}

PortServerCore::~PortServerCore() { Shutdown(); }

void PortServerCore::SetTransportFactory(VornTlIdType id, TransportFactory factory) {
  factories_[id] = std::move(factory);
}

bool PortServerCore::ServerRunning() {
  std::lock_guard<std::mutex> g(stateLock_);
  return serverRunning_;
}

std::string PortServerCore::Title() {
  // Default restores the name "Quayhold" in the settings while the channel
  // runs on under its own: the title names the server that runs.
  std::string name;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    name = serverRunning_ ? server_.Name() : settings_.ServerName;
  }
  return std::string(kAppTitle) + " <" + name + ">";
}

void PortServerCore::StartUp(const CommandLineOptions& options) {
  options_ = options;
  settings_.ServerName = options.ServerName;
  settings_.UseIniFile = options.UseIniFile;
  settings_.MessageLogEnabled = options.MessageLogEnabled;
  settings_.LogDataToBinFile = options.LogDataToBinFile;
  settings_.LogDataToTxtFile = options.LogDataToTxtFile;
  settings_.LogDataToScreen = options.LogDataToScreen;
  // Ignored, as the options table says, but named: a typo or a look for
  // help would otherwise start a server on the default port without a word.
  for (const std::string& arg : options.Ignored) LogMessageAndStandardError(IgnoredArgumentLine(arg));
  if (!settings_.UseIniFile && settings_.ServerName.empty()) settings_.ServerName = kDefaultServerName;
  ReadSettings();
  view_.SetTitle(Title());
  // Lines logged until the message log is open wait in the main thread's
  // queue, so none is lost by opening it only now.
  const bool started = StartServer(settings_.ServerName) == 0;
  OpenMessageLog(started);
  if (!started) return;
  // The data logs are created empty: only once the channel started, so a
  // refused second server of the name never empties a running one's logs.
  OpenDataLogs();
  StartTransportLayer();
}

void PortServerCore::OpenMessageLog(bool serverStarted) {
  // A name that could not name a server names no file either.
  if (!settings_.MessageLogEnabled || msgLog_.IsOpen() || VornCheckServerName(settings_.ServerName) != 0) return;
  // A refused start is usually a second server of a running one's name,
  // maybe in the same folder: emptying the file would wipe the running
  // server's log. Appending keeps it, and adds why this one did not start.
  const std::string path = settings_.ServerName + "_msg.txt";
  const bool opened = msgLog_.OpenAppending(path, serverStarted);
  const int error = errno;
  if (headless_) {
    const std::string dir = plat::currentDirectory();
    const std::string where = dir.empty() ? path : dir + "/" + path;
    if (opened)
      std::fprintf(stderr, "Quayhold: message log %s\n", where.c_str());
    else if (errorsForStartOnly_)
      std::fprintf(stderr, "Quayhold: the message log %s cannot be created (%s); messages are not kept\n",
                   where.c_str(), std::strerror(error));
    else
      std::fprintf(stderr, "Quayhold: the message log %s cannot be created (%s); messages go to standard error\n",
                   where.c_str(), std::strerror(error));
    std::fflush(stderr);
  }
  if (!opened) LogMessage("Failed to create file:" + path);
}

int PortServerCore::StartServer(const std::string& name) {
  int r;
  {
    // Only the start itself under the lock: a transport opened afterwards
    // may call the bridge, which takes this lock too.
    std::lock_guard<std::mutex> g(stateLock_);
    r = server_.Start(name);
    serverRunning_ = r == 0;
  }
  if (r != 0) {
    // Also on standard error: with a name that cannot name a file there is
    // no message log, and a headless server has no window to show it.
    const std::string failure = startFailure(r, server_.StartFailure());
    std::fprintf(stderr, "Quayhold: %s\n", failure.c_str());
    PostMessageLine(MessageKind(failure), failure, true);
    if (const std::string& advice = server_.StartAdvice(); !advice.empty()) {
      std::fprintf(stderr, "Quayhold: %s\n", advice.c_str());
      PostMessageLine(MessageKind(advice), advice, true);
    }
    std::fflush(stderr);
    view_.SetPanel(2, "Server start failed");
    return r;
  }
  LogMessage("Server started");
  view_.SetPanel(2, "Server started");
  return 0;
}

void PortServerCore::Shutdown() {
  // The window calls this at the end, and the destructor again: by then the
  // view's timers may be gone, so the second call touches nothing.
  if (shutDown_) return;
  shutDown_ = true;
  StopTransportLayer();
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (serverRunning_) server_.Stop();
    serverRunning_ = false;
  }
  // Data lines still on their way reach the text data log before it closes.
  {
    std::lock_guard<std::mutex> g(dataLock_);
    for (std::string& l : dataLines_) dataTaking_.push_back(std::move(l));
    dataLines_.clear();
  }
  if (settings_.LogDataToTxtFile) {
    std::lock_guard<std::mutex> g(logLock_);
    if (txtLog_.IsOpen() && dataTaken_ < dataTaking_.size())
      WriteTxtLines(&dataTaking_[dataTaken_], dataTaking_.data() + dataTaking_.size());
  }
  dataTaking_.clear();
  dataTaken_ = 0;
  CloseDataLogs();
  CloseMessageLog(false);
}

void PortServerCore::CloseMessageLog(bool toView) {
  // What was counted and not yet said, and lines still on their way (the
  // last one of all just now), reach the log before it closes.
  FlushRepeats(true);
  WriteMessageLines(toView);
  if (const std::string note = msgLog_.Finish(); !note.empty()) LogMessage(note);
  WriteMessageLines(toView);
  msgLog_.Close();
}

void PortServerCore::LoadSettings() {
  ReadSettings();
  OpenDataLogs();
}

void PortServerCore::ReadSettings() {
  if (settings_.UseIniFile) {
    IniFile ini;
    if (!ini.Load(kIniFileName)) LogMessage("Warning: Failed to read the configuration from the ini file");
    else LoadSettingsFromIni(settings_, ini, settings_.ServerName.empty());
  }
  // An ini file that could not be read gave no name either.
  if (settings_.ServerName.empty()) settings_.ServerName = kDefaultServerName;
}

void PortServerCore::SaveSettings() {
  if (!settings_.UseIniFile) return;
  IniFile ini;
  ini.Load(kIniFileName);
  SaveSettingsToIni(settings_, ini);
  if (!ini.Save()) LogMessage("Warning: Failed to write configuration to ini file");
}

void PortServerCore::OpenDataLogs() {
  logScreen_ = settings_.LogDataToScreen;
  const bool nameOk = VornCheckServerName(settings_.ServerName) == 0;
  std::lock_guard<std::mutex> g(logLock_);
  const auto match = [&](LogFile& f, bool on, const std::string& suffix) {
    if (on && !f.IsOpen() && nameOk) {
      const std::string path = settings_.ServerName + suffix;
      // A new data log is its user's alone (every packet's bytes, passwords
      // included); one the user opened to others keeps its mode.
      if (!f.Create(path, plat::kPacketLogMode)) {
        LogMessage("Failed to create file:" + path);
        return false;
      }
    } else if (!on && f.IsOpen()) {
      ReportLogWrite(f.Finish());
      if (!f.Close())
        LogMessage(&f == &binLog_ ? "Failed to close BinLogFileHandle" : "Failed to close LogFileHandle");
    }
    return true;
  };
  if (!match(binLog_, settings_.LogDataToBinFile, "_log.bin")) settings_.LogDataToBinFile = false;
  match(txtLog_, settings_.LogDataToTxtFile, "_log.txt");
  logBin_ = settings_.LogDataToBinFile;
  logTxt_ = settings_.LogDataToTxtFile;
}

void PortServerCore::CloseDataLogs() {
  std::lock_guard<std::mutex> g(logLock_);
  // A line still owed about a log's writes is said before it closes.
  ReportLogWrite(binLog_.Finish());
  ReportLogWrite(txtLog_.Finish());
  if (!binLog_.Close()) LogMessage("Failed to close BinLogFileHandle");
  if (!txtLog_.Close()) LogMessage("Failed to close LogFileHandle");
}

// ---- reporting ----------------------------------------------------------

void PortServerCore::LogMessage(const std::string& text) { PostMessageLine(MessageKind(text), text, false); }

void PortServerCore::LogMessageAndStandardError(const std::string& text) {
  std::fprintf(stderr, "Quayhold: %s\n", text.c_str());
  std::fflush(stderr);
  PostMessageLine(MessageKind(text), text, true);
}

void PortServerCore::LogMessageOfKind(const std::string& kind, const std::string& text) {
  PostMessageLine(kind, text, false);
}

void PortServerCore::PostMessageLine(const std::string& kind, const std::string& text, bool onStandardError) {
  bool post;
  {
    // Stamped under the lock that orders the lines: two threads' lines
    // reach the log in the order of their times.
    std::lock_guard<std::mutex> g(linesLock_);
    throttle_.Submit(kind, text, MessageThrottle::Clock::now(), LocalTime::Now(), throttled_);
    post = QueueLines(throttled_, onStandardError);
  }
  if (post) main_.Post([this] { OnMessageLines(); });
}

bool PortServerCore::QueueLines(std::vector<MessageThrottle::Line>& out, bool onStandardError) {
  if (out.empty()) return false;
  const bool posted = !lines_.empty();  // the work already posted takes these along
  for (MessageThrottle::Line& l : out)
    lines_.push_back({FormatMessageLine(l.Text, l.Time), onStandardError && l.Current});
  out.clear();
  return !posted;
}

void PortServerCore::FlushRepeats(bool all) {
  bool post;
  {
    std::lock_guard<std::mutex> g(linesLock_);
    throttle_.Flush(MessageThrottle::Clock::now(), LocalTime::Now(), all, throttled_);
    post = QueueLines(throttled_, false);
  }
  if (post) main_.Post([this] { OnMessageLines(); });
}

void PortServerCore::WriteMessageLines(bool toView) {
  std::vector<PendingLine> pending;
  {
    std::lock_guard<std::mutex> g(linesLock_);
    pending.swap(lines_);
  }
  if (pending.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(pending.size());
  for (PendingLine& p : pending) lines.push_back(p.text);
  if (toView) view_.AddMessageLines(lines);
  // The texts are written as they stand, never used as a format.
  std::string all;
  for (const std::string& l : lines) all.append(l).append(1, '\n');
  bool logged = false;
  if (msgLog_.IsOpen()) {
    // A full disk or a file size limit stops this file only, as it does a
    // data log: one line says so (to the view, and to standard error when
    // headless), the next batch's write tries again.
    ReportLogWrite(msgLog_.WriteRecords(all.data(), all.size(), lines.size()));
    logged = !msgLog_.Failing();
  }
  // Headless, lines the log cannot take would reach nobody: unless the user
  // switched the log off, they go to standard error instead.
  if (logged || !headless_ || !settings_.MessageLogEnabled || errorsForStartOnly_) return;
  for (const PendingLine& p : pending)
    if (!p.onStandardError) std::fprintf(stderr, "%s\n", p.text.c_str());
  std::fflush(stderr);
}

void PortServerCore::LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) {
  if (!logScreen_ && !logTxt_) return;
  std::string line = FormatDataLine(direction, bytes, length);
  bool post;
  {
    std::lock_guard<std::mutex> g(dataLock_);
    dataLines_.push_back(std::move(line));
    post = !dataHandOver_;  // else the main thread takes this one along
    dataHandOver_ = true;
  }
  if (post) main_.Post([this] { OnDataLines(); });
}

void PortServerCore::OnDataLines() {
  // A turn ends after about 20 ms; the rest waits for the DataLines timer,
  // behind the window's own timers and repaints, so the window never waits
  // for a flood of lines as a whole, whatever the traffic. (Posting the
  // rest again would not do: posted work goes before every timer.)
  constexpr auto kTurn = std::chrono::milliseconds(20);
  constexpr std::size_t kStep = 256;  // lines between two looks at the clock
  const auto end = std::chrono::steady_clock::now() + kTurn;
  for (;;) {
    if (dataTaken_ == dataTaking_.size()) {
      dataTaking_.clear();
      dataTaken_ = 0;
      std::lock_guard<std::mutex> g(dataLock_);
      dataTaking_.swap(dataLines_);
      if (dataTaking_.empty()) dataHandOver_ = false;
    }
    if (dataTaking_.empty()) {
      view_.SetTimer(PortServerTimer::DataLines, false);
      return;
    }
    if (std::chrono::steady_clock::now() >= end) {
      view_.SetTimer(PortServerTimer::DataLines, true);
      return;
    }
    const auto first = dataTaking_.begin() + std::ptrdiff_t(dataTaken_);
    const auto last = first + std::ptrdiff_t(std::min(kStep, dataTaking_.size() - dataTaken_));
    if (settings_.LogDataToTxtFile) {
      std::lock_guard<std::mutex> g(logLock_);
      if (txtLog_.IsOpen()) WriteTxtLines(&*first, &*first + (last - first));
    }
    if (settings_.LogDataToScreen) {
      std::vector<std::string> step(std::make_move_iterator(first), std::make_move_iterator(last));
      view_.AddDataLines(step);
    }
    dataTaken_ += std::size_t(last - first);
  }
}

int PortServerCore::ReportError(const std::string& text, const std::string& caption) {
  LogMessage(caption + ": " + text);
  return 1;
}

void PortServerCore::WriteBinLog(int direction, const std::uint8_t* bytes, std::uint32_t length) {
  const int directions[] = {direction};
  WriteBinLogRecords(directions, bytes, length);
}

void PortServerCore::WriteBinLogRecords(std::span<const int> directions, const std::uint8_t* bytes,
                                        std::uint32_t length) {
  if (!logBin_) return;
  // The records of one packet with one write, from a buffer kept for them:
  // one call a packet, and no allocation.
  const LocalTime t = LocalTime::Now();
  std::lock_guard<std::mutex> g(logLock_);
  if (!binLog_.IsOpen()) return;
  binRecords_.clear();
  std::array<std::size_t, 2> sizes{};
  const std::size_t n = std::min(directions.size(), sizes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t before = binRecords_.size();
    AppendBinLogRecord(binRecords_, directions[i], bytes, length, t);
    sizes[i] = binRecords_.size() - before;
  }
  for (const std::string& note : binLog_.WriteEach(binRecords_.data(), std::span(sizes.data(), n)))
    ReportLogWrite(note);
}

void PortServerCore::WriteTxtLines(const std::string* first, const std::string* last) {
  // The lines with one write, each a record of its own with its line feed:
  // on a full disk each is written whole or not at all. A step of long
  // lines goes in pieces, so the buffer kept for it stays small.
  constexpr std::size_t kJoined = 256 * 1024;
  while (first != last) {
    txtJoined_.clear();
    txtSizes_.clear();
    do {
      txtJoined_.append(*first).append(1, '\n');
      txtSizes_.push_back(first->size() + 1);
      ++first;
    } while (first != last && txtJoined_.size() + first->size() < kJoined);
    for (const std::string& note : txtLog_.WriteEach(txtJoined_.data(), txtSizes_)) ReportLogWrite(note);
  }
}

void PortServerCore::ReportLogWrite(const std::string& note) {
  // Routing goes on whatever the disk does; only the change is worth a line.
  if (!note.empty()) LogMessage(note);
}

// ---- bridge ---------------------------------------------------------------

int PortServerCore::LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) {
  if (length > 0) WriteBinLog(0, packet, length);
  if (std::this_thread::get_id() == mainThread_) return HoldOrPut(packet, length, destination);
  std::lock_guard<std::mutex> g(stateLock_);
  if (!serverRunning_) return 1;
  return server_.PutPacketTo(packet, length, destination);
}

int PortServerCore::LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) {
  int r;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (!serverRunning_) return 1;
    r = server_.GetPacket(buffer, length, source);
  }
  if (r == 0) WriteBinLog(1, buffer, *length);
  return r;
}

int PortServerCore::HoldOrPut(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) {
  const auto now = PacketHold::Clock::now();
  // Set first: room that comes while the put is refused must find it set.
  holding_ = true;
  bool placed = true;
  if (destination != VORN_PID_BROADCAST) {
    placed = mainHold_.Offer(holdPut_, packet, length, destination, now);
  } else {
    // As every program's own packet: a full one holds its copy, the others
    // take theirs at once.
    for (int id = 0; id <= 253; ++id)
      mainHold_.Offer(holdPut_, packet, length, static_cast<VornProgramIdType>(id), now);
  }
  holding_ = !mainHold_.Empty();
  return placed ? 0 : 1;
}

void PortServerCore::RetryHeld() {
  const auto now = PacketHold::Clock::now();
  mainHold_.Retry(holdPut_, now);
  holding_ = !mainHold_.Empty();
  mainHold_.ReportDrops([this](const std::string& kind, const std::string& line) { LogMessageOfKind(kind, line); },
                        now);
}

void PortServerCore::PostUpLinkRoom() {
  if (!holding_ || roomPosted_.exchange(true)) return;
  main_.Post([this] {
    roomPosted_ = false;
    RetryHeld();
  });
}

// The router's calls on the server thread: the server runs while its thread
// does, and the state lock must not be taken there (a stop holds it while it
// waits for the thread).
bool PortServerCore::AttachRouter(VornRouteHook* hook) {
  server_.SetRouteHook(hook);
  return true;
}

int PortServerCore::RoutePeek(VornPeekedPacket* out, const std::bitset<256>& passBy) {
  return server_.PeekPacket(out, &passBy);
}

int PortServerCore::RoutePeekOf(VornProgramIdType source, VornPeekedPacket* out) {
  return server_.PeekPacketOf(source, out);
}

void PortServerCore::RouteLogTaken(const VornPeekedPacket& p) {
  // Taken from its sender and, unless empty, towards its receiver.
  static constexpr int kBoth[] = {1, 0};
  WriteBinLogRecords(std::span(kBoth, p.Length > 0 ? 2 : 1), p.Packet, p.Length);
}

void PortServerCore::RouteTake(const VornPeekedPacket& p) { server_.TakePacket(p); }

int PortServerCore::RouteToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                                  bool* noRoom) {
  return server_.PutPacketTo(packet, length, destination, 1, noRoom, true);
}

// ---- main-thread hand-overs -------------------------------------------------

void PortServerCore::PostTxKick() {
  // Every transport's kick may come from any thread, so the server thread
  // kicks it directly rather than through the main thread: one thread
  // hand-over less for every packet a client sends. With no transport open
  // there is nothing to kick; opening one pulls what waited.
  std::lock_guard<std::mutex> g(kickLock_);
  if (kickTarget_) kickTarget_->TxKick();
}

void PortServerCore::TxKickNow() {
  if (transport_ && tlRunning_) transport_->TxKick();
}

void PortServerCore::PostRxKick() {
  if (rxKickPending_.exchange(true)) return;
  main_.Post([this] {
    if (transport_ && tlRunning_)
      for (int i = 0; i < 9; ++i) transport_->RxKick();
    rxKickPending_ = false;
    if (transport_ && tlRunning_) transport_->RxKick();
  });
}

void PortServerCore::PostClientConnected(VornProgramIdType, int) {
  main_.Post([this] {
    view_.SetTimer(PortServerTimer::UartClose, false);
    // A port that was closed while idle opens for the new client. One that
    // failed is being retried every second already, its failure reported:
    // trying it again here only repeated that line the moment the client
    // came, typically just before the client chose a port of its own.
    if (settings_.TlId == VORN_TL_UART && !tlRunning_ && !uartReopenArmed_) StartTransportLayer();
  });
}

void PortServerCore::ArmUartReopen(bool on) {
  uartReopenArmed_ = on;
  view_.SetTimer(PortServerTimer::UartReopen, on);
}

void PortServerCore::PostClientDisconnected(VornProgramIdType, int) {
  main_.Post([this] { view_.SetTimer(PortServerTimer::UartClose, true); });
}

void PortServerCore::PostQuit() {
  main_.Post([this] { view_.Quit(); });
}

void PortServerCore::PostTlRestart() {
  main_.Post([this] {
    StopTransportLayer();
    StartTransportLayer();
  });
}

void PortServerCore::PostTlDeviceState(bool present, bool active) {
  main_.Post([this, present, active] {
    if (!active) {
      view_.SetPanel(1, "");
      return;
    }
    if (present) TxKickNow();
    view_.SetPanel(1, present ? "USB Device present" : "USB Device not present");
  });
}

void PortServerCore::PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) {
  // The request object is shared: an answer given after the server thread
  // stopped waiting lands in this request alone.
  main_.Post([this, request] {
    if (request->Set) {
      request->Complete(ClientSetTransportLayer(request->TlId, request->Params));
    } else {
      VornTlIdType id = 0;
      const VornTlParametersType p = ClientGetTransportLayer(&id);
      request->Complete(0, id, &p);
    }
  });
}

bool PortServerCore::ClientGetServerVersion(VornVersionInfoType* version) {
  *version = kVersion;
  return true;
}

// ---- transport-layer manager --------------------------------------------

int PortServerCore::StartTransportLayer() {
  tlRunning_ = false;
  ArmUartReopen(false);
  view_.SetTimer(PortServerTimer::UartClose, false);
  const VornTlIdType id = settings_.TlId;
  const auto factory = factories_.find(id);
  // The reason a failing UART gave is said once, until it gives another:
  // the reopen timer's retries repeat only the error line.
  const std::string reasonSaid = std::exchange(uartFailureSaid_, {});
  std::string reason;
  auto open = [&]() -> int {
    if (factory == factories_.end() || !factory->second) return Transport::kFailed;
    transport_ = factory->second(*this, settings_);
    if (!transport_) return Transport::kFailed;
    const int r = transport_->Open();
    if (r != Transport::kOpened) {
      reason = transport_->OpenFailure();
      transport_.reset();
    }
    return r;
  };
  const auto sayReason = [&] {
    if (!reason.empty() && reason != reasonSaid) LogMessage(reason);
    uartFailureSaid_ = reason;
  };
  auto opened = [&] {
    tlRunning_ = true;
    openTlId_ = id;
    {
      std::lock_guard<std::mutex> g(kickLock_);
      kickTarget_ = transport_.get();
    }
    TxKickNow();
    return 0;
  };
  const std::string port = std::to_string(settings_.Uart.Port & 0xFF);
  // Panel 1 is the link's: a transport that never writes it must not show
  // what the one before it left there.
  if (id == VORN_TL_UART || id == VORN_TL_LOOPBACK || id == VORN_TL_PC_SIMULATION) view_.SetPanel(1, "");
  switch (id) {
    case VORN_TL_DISABLED:
      view_.SetPanel(0, "Transport Layer not started");
      view_.SetPanel(1, "");
      return 0;
    case VORN_TL_UART: {
      view_.SetPanel(0, "UART COM" + port);
      const int r = open();
      if (r == Transport::kOpened) {
        view_.SetTimer(PortServerTimer::UartClose, true);
        return opened();
      }
      ArmUartReopen(true);
      if (r == Transport::kBusy) {
        ReportError("Cannot open UART (UART busy)", "Transport error");
        sayReason();
        view_.SetPanel(0, "UART ERROR (busy) COM " + port);
        return VORN_ERROR_FAILED_TO_SET_TL_BUSY;
      }
      ReportError("Cannot open UART", "Transport error");
      sayReason();
      view_.SetPanel(0, "UART ERROR COM" + port);
      return VORN_ERROR_FAILED_TO_SET_TL;
    }
    case VORN_TL_USB_KESTREL:
    case VORN_TL_USB_HALYARD: {
      const bool kestrel = id == VORN_TL_USB_KESTREL;
      view_.SetPanel(0, kestrel ? "Kestrel" : "Halyard");
      // The factory loads and binds the library; no transport means it could not.
      transport_.reset();
      if (factory != factories_.end() && factory->second) transport_ = factory->second(*this, settings_);
      if (!transport_) {
        view_.SetPanel(0, kestrel ? "USB ERROR" : "HALYARD ERROR");
        LogMessage(kestrel ? "Could not load Kestrel.Dll - Install Kestrel driver.\nIf you are using 1.01 or older "
                             "you'll need to update Kestrel.dll or get a later release of Kestrel"
                           : "Could not load Halyard.Dll");
        return VORN_ERROR_FAILED_TO_SET_TL;
      }
      if (transport_->Open() != Transport::kOpened) {
        transport_.reset();
        view_.SetPanel(0, kestrel ? "USB ERROR" : "HALYARD ERROR");
        ReportError("Cannot open USB", "Transport error");
        return VORN_ERROR_FAILED_TO_SET_TL;
      }
      return opened();
    }
    case VORN_TL_LOOPBACK:
    case VORN_TL_PC_SIMULATION:
    case VORN_TL_SOCKET:
    case VORN_TL_USB_HID: {
      static const char* const texts[] = {"Loopback", "VORN Client (PC Simulation)", "Socket transport layer",
                                          "USB HID"};
      view_.SetPanel(0, texts[id - VORN_TL_LOOPBACK]);
      if (open() != Transport::kOpened) {
        ReportError(std::string("Cannot open ") + texts[id - VORN_TL_LOOPBACK], "Transport error");
        return VORN_ERROR_FAILED_TO_SET_TL;
      }
      return opened();
    }
    default: {
      // The defaults replace the whole file (name, port, log switches) for
      // one wrong value: the user's own text is kept beside it first.
      std::string value = std::to_string(id), kept;
      if (settings_.UseIniFile) {
        IniFile ini;
        if (ini.Load(kIniFileName)) value = oneLine(ini.ReadString("TransportLayer", "Type", value));
        std::string error;
        switch (BackUpIniFile(&error)) {
          case IniBackup::Kept:
            kept = std::string("; the old ") + kIniFileName + " is kept as " + kIniBackupFileName;
            break;
          case IniBackup::Failed:  // the defaults are restored all the same
            kept = std::string("; ") + kIniBackupFileName + " could not be written (" + error + ")";
            break;
          case IniBackup::NoFile:
            break;
        }
      }
      ReportError("Error in configuration data!\n\nDefaults restored.", "Configuration error");
      LogMessage("Refused [TransportLayer] Type=" + value + ": no transport layer has that id (0 to 7)" + kept);
      RestoreDefaultSettings(settings_);
      SaveSettings();
      view_.SetPanel(0, "Internal error. Unknown TL selected");
      return VORN_ERROR_FAILED_TO_SET_TL;
    }
  }
}

void PortServerCore::StopTransportLayer() {
  ArmUartReopen(false);
  {
    std::lock_guard<std::mutex> g(kickLock_);
    kickTarget_ = nullptr;
  }
  if (tlRunning_ && transport_) {
    transport_->Close();
    // The port settles before it may be opened again.
    if (openTlId_ == VORN_TL_UART) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  transport_.reset();
  tlRunning_ = false;
}

// ---- timers -----------------------------------------------------------------

void PortServerCore::StatusTick() {
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
  const int count = server_.CheckClients(stats);
  if (count < 0 || count > VORN_MAX_PROGRAMS) std::abort();
  const bool same = count == previousCount_ &&
                    std::memcmp(stats.data(), previousStats_.data(), sizeof(VornClientStatsType) * count) == 0;
  if (!same) {
    previousCount_ = count;
    previousStats_ = stats;
    std::vector<std::string> lines;
    if (count == 0) lines.push_back("There are no clients currently connected");
    else if (count == 1) lines.push_back("There is 1 client currently connected");
    else lines.push_back("There are " + std::to_string(count) + " clients currently connected");
    lines.push_back("");
    for (int i = 0; i < count; ++i) {
      const VornClientStatsType& s = stats[i];
      lines.push_back("Status for connection with program id: " + std::to_string(s.ProgramId));
      lines.push_back("");
      lines.push_back("        Bytes sent to client:         " + std::to_string(s.BytesToClient));
      lines.push_back("        Packets sent to client:       " + std::to_string(s.PacketsToClient));
      lines.push_back("        Bytes received from client:   " + std::to_string(s.BytesFromClient));
      lines.push_back("        Packets received from client: " + std::to_string(s.PacketsFromClient));
      lines.push_back("");
    }
    view_.ShowStatus(lines);
  }
  RetryHeld();
  PostRxKick();
  FlushRepeats(false);
  // A log that works again after failing says so once its writes held,
  // also when nothing more is written.
  ReportLogWrite(msgLog_.Poll());
  std::lock_guard<std::mutex> g(logLock_);
  ReportLogWrite(binLog_.Poll());
  ReportLogWrite(txtLog_.Poll());
}

void PortServerCore::UartCloseTick() {
  if (settings_.TlId != VORN_TL_UART || !tlRunning_) return;
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
  if (server_.CheckClients(stats) != 0) return;
  StopTransportLayer();
  view_.SetTimer(PortServerTimer::UartClose, false);
}

void PortServerCore::UartReopenTick() {
  if (settings_.TlId == VORN_TL_UART && !tlRunning_) StartTransportLayer();
  else ArmUartReopen(false);
}

void PortServerCore::TxTimerTick() {
  if (transport_ && tlRunning_) transport_->TxTimerTick();
}

// ---- configuration ----------------------------------------------------------

void PortServerCore::ApplySettings(const PortServerSettings& s) {
  StopTransportLayer();
  settings_ = s;
  SaveSettings();
  LoadSettings();
  StartTransportLayer();
  view_.SetTitle(Title());
}

bool PortServerCore::ToggleServer(const std::string& name) {
  // The log files are handled after the state lock is left: the two locks
  // are never held together.
  bool stopped = false;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (serverRunning_) {
      server_.Stop();
      serverRunning_ = false;
      stopped = true;
    }
  }
  if (stopped) {
    view_.SetPanel(2, "Server stopped");
    LogMessage("Server stopped");
    CloseDataLogs();
    CloseMessageLog(true);
    return false;
  }
  settings_.ServerName = name;
  if (StartServer(name) != 0) return false;
  OpenMessageLog(true);
  OpenDataLogs();
  return true;
}

VornTlParametersType PortServerCore::ClientGetTransportLayer(VornTlIdType* id) {
  *id = settings_.TlId;
  return GetTlParameters(settings_);
}

int PortServerCore::ClientSetTransportLayer(VornTlIdType id, const VornTlParametersType& p) {
  VornTlIdType current = 0;
  const VornTlParametersType now = ClientGetTransportLayer(&current);
  if (id == current && std::memcmp(&now, &p, sizeof p) == 0) return 0;
  if (id > VORN_TL_USB_HID) return VORN_ERROR_INVALID_TL;
  // A COM port number the UART cannot open is refused before anything changes.
  if (id == VORN_TL_UART && (p.UartCfg.Port < 1 || p.UartCfg.Port > 255)) return VORN_ERROR_INVALID_TL;
  // Socket numbers that would not fit their fields are refused, never cut.
  if (id == VORN_TL_SOCKET && (p.SocketCfg.Port < 1 || p.SocketCfg.Port > 65535 || p.SocketCfg.Id > 255)) {
    LogMessage("Socket settings refused: port " + std::to_string(p.SocketCfg.Port) + " (1 to 65535), trace id " +
               std::to_string(p.SocketCfg.Id) + " (0 to 255)");
    return VORN_ERROR_INVALID_TL;
  }
  ApplyTlParameters(settings_, id, p);
  StopTransportLayer();
  settings_.TlId = id;
  return StartTransportLayer();
}

void PortServerCore::ComPortAdded(const std::string& portName) { LogMessage(portName + " added."); }

void PortServerCore::ComPortRemoved(const std::string& portName) {
  LogMessage(portName + " removed.");
  if (!tlRunning_ || settings_.TlId != VORN_TL_UART) return;
  // The transport's own name check: it refuses numbers too long to be a
  // port, which would otherwise wrap onto the open one.
  const unsigned number = ComPortNumberFromName(portName);
  if (number != 0 && number == settings_.Uart.Port) {
    StopTransportLayer();
    ArmUartReopen(true);
  }
}
