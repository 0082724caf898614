// counter_cli: the frequency counter from a shell, over the counter library.
// One instance, one command, the confirm printed as the decoder's text; the
// exit status says whether the instrument answered and how.
// Arguments are checked before anything connects; a port server the tool had
// to start is stopped when the last command that shares it ends, also when
// a termination signal (Ctrl-C) ends it, unless another program uses it.
// However it ends, it lets go of what it holds of a server that has gone.
// Threads: main runs the command; the library's error handlers may run on
// its receive threads and only write to standard error; one thread watches
// the server while main waits; one thread waits for the termination signals
// and ends the process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneLink.h"
#include "FwuSettings.h"
#include "HoldPoint.h"
#include "Library.h"
#include "NamedObjects.h"
#include "OwnConnection.h"
#include "Signals.h"
#include "Tachyra.h"
#include "ServerGroup.h"
#include "Terminal.h"
#include "VornNames.h"
#include "VornProbe.h"

namespace {

constexpr int kOk = 0;
constexpr int kErrorConfirm = 1;  // the instrument answered with an error status
constexpr int kTimeout = 2;       // no confirm within the waiting time
constexpr int kNoInstance = 3;    // no instance could be made
constexpr int kUsage = 64;

// How often a waiting call looks whether its port server still runs.
constexpr auto kServerWatchPeriod = std::chrono::milliseconds(250);
// How often the start looks whether its own connection is made: the turn
// that others wait for is given back then.
constexpr auto kConnectionPoll = std::chrono::milliseconds(10);
// The longest wait for a server that the last member's end may have
// stopped to go: the library's own wait for a server it starts.
constexpr auto kStoppedServerWait = std::chrono::seconds(3);

const char kUsageText[] =
    "Usage: counter_cli [-n<server>] [-i<instance name>] [-c<com port>] [-w<wait ms>] <command> [arguments]\n"
    "  -n  port server name (default Quayhold)\n"
    "  -i  instance name (default counter_cli)\n"
    "  -c  COM port of the instrument: 0 the server's PC simulation, 255 the server's own port (default 255)\n"
    "  -w  longest wait for a confirm in milliseconds (default 2000; also for each of the two requests of the\n"
    "      version check at the start)\n"
    "Each value follows its option in the same word: -nLab, -c0, -w5000.\n"
    "  -h, --help  this text\n"
    "A port server that is not running under that name is started for the command and stopped after the last\n"
    "command that shares it, unless another program uses it.\n"
    "Commands (each prints the instrument's confirm):\n"
    "  frequency [normal|nowait]     measure the frequency once\n"
    "  status | version | firmware | manufacturer | serial | temperature | access | sysclk | init\n"
    "  info [type]                   diagnostic values of that type (default 0)\n"
    "  get <setting>                 connection, impedance, coupling, gatetime, trigger, offset\n"
    "  set <setting> <value>         connection intref|intrefout|extref|bypass, impedance 50|high,\n"
    "                                coupling dc|ac, gatetime <0-12>, trigger <mV> [rising|falling] [auto],\n"
    "                                offset <n>, serial primary|secondary <n>, nvs user|factory,\n"
    "                                access user|admin|manufacturer (the password is read from standard input;\n"
    "                                on a terminal after a prompt, without echo)\n"
    "  fwu-check                     whether newer firmware lies in the installation directory\n"
    "  fwu-start [arg]               update the firmware (ends with the update's status)\n"
    "Exit status: 0 confirmed, 1 error status, 2 no confirm in time, 3 no instance, 64 usage.\n";

// The library's texts either begin with ": " or stand alone.
void PrintError(std::uint8_t errNo, const char* function, const char* text) {
  std::fprintf(stderr, "counter_cli: error %u in %s%s%s\n", unsigned(errNo), function, text[0] == ':' ? "" : ": ",
               text);
}

void OnDefaultError(std::uint8_t errNo, const char* function, const char*, std::uint32_t, const char* text) {
  PrintError(errNo, function, text);
}

void OnError(std::uint8_t, std::uint8_t errNo, const char*, const char* function, const char*, std::uint32_t,
             const char* text) {
  PrintError(errNo, function, text);
}

// Prints a confirm as the decoder's text; the exit status by its status.
template <class Cfm>
int Print(const Cfm& cfm) {
  FreqCntMailType mail{};
  std::memcpy(&mail, &cfm, sizeof cfm);
  char text[400] = {};
  std::uint32_t color = 0;
  FreqCntIntf_DecodeMail(&mail, text, &color);
  std::printf("%s\n", text);
  if (cfm.ErrorCode == MERVO_ERR_NO_ERROR) return kOk;
  return cfm.ErrorCode == MERVO_ERR_TIMEOUT ? kTimeout : kErrorConfirm;
}

bool Number(const std::string& s, long min, long max, long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (*end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// A word of a fixed list, or a number in its range.
bool Choice(const std::string& s, const std::vector<std::string>& words, long* out) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (s == words[i]) {
      *out = static_cast<long>(i);
      return true;
    }
  return Number(s, 0, static_cast<long>(words.size()) - 1, out);
}

std::string Words(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : "|") + w;
  return all;
}

// One command, checked before anything connects: what it runs on the
// instance, or empty with the reason in `error`.
using Action = std::function<int(std::uint8_t)>;

// Takes the value `arg` of `what` from the words (or their index).
bool ChoiceArg(const std::string& what, const std::string& arg, const std::vector<std::string>& words, long* out,
               std::string& error) {
  if (Choice(arg, words, out)) return true;
  error = what + ": '" + arg + "' is not one of " + Words(words);
  return false;
}

bool NumberArg(const std::string& what, const std::string& arg, long min, long max, long* out, std::string& error) {
  if (Number(arg, min, max, out)) return true;
  error = what + ": '" + arg + "' is not a number of " + std::to_string(min) + " to " + std::to_string(max);
  return false;
}

Action ParseSet(const std::vector<std::string>& a, std::string& error) {
  static const std::vector<std::string> kSettings{"connection", "impedance", "coupling", "gatetime", "trigger",
                                                  "offset",     "serial",    "nvs",      "access"};
  if (a.empty()) {
    error = "set: which setting? (" + Words(kSettings) + ")";
    return {};
  }
  const std::string& what = a[0];
  if (std::find(kSettings.begin(), kSettings.end(), what) == kSettings.end()) {
    error = "set: unknown setting '" + what + "' (" + Words(kSettings) + ")";
    return {};
  }
  const std::string name = "set " + what;
  const std::size_t want = what == "serial" ? 3 : 2;
  if (a.size() < want || (what != "trigger" && a.size() > want)) {
    error = name + (a.size() < want ? ": a value is missing" : ": too many values");
    return {};
  }
  long v = 0, w = 0;
  if (what == "connection") {
    if (!ChoiceArg(name, a[1], {"intref", "intrefout", "extref", "bypass"}, &v, error)) return {};
    return [v](std::uint8_t inst) { return Print(FreqCntSetConnectionMode_Blocking(inst, static_cast<std::uint8_t>(v))); };
  }
  if (what == "impedance") {
    if (!ChoiceArg(name, a[1], {"high", "50"}, &v, error)) return {};
    return [v](std::uint8_t inst) { return Print(FreqCntSetImpedance_Blocking(inst, static_cast<std::uint8_t>(v))); };
  }
  if (what == "coupling") {
    if (!ChoiceArg(name, a[1], {"ac", "dc"}, &v, error)) return {};
    return [v](std::uint8_t inst) { return Print(FreqCntSetDcCoupling_Blocking(inst, static_cast<std::uint8_t>(v))); };
  }
  if (what == "gatetime") {
    if (!NumberArg(name, a[1], 0, 12, &v, error)) return {};
    return [v](std::uint8_t inst) { return Print(FreqCntSetGateTime_Blocking(inst, static_cast<std::uint8_t>(v))); };
  }
  if (what == "trigger") {
    if (!NumberArg(name + " level (mV)", a[1], -32768, 32767, &v, error)) return {};
    bool rising = true, automatic = false;
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "rising") rising = true;
      else if (a[i] == "falling") rising = false;
      else if (a[i] == "auto") automatic = true;
      else {
        error = name + ": '" + a[i] + "' is not one of rising|falling|auto";
        return {};
      }
    }
    return [v, rising, automatic](std::uint8_t inst) {
      return Print(FreqCntSetTriggerLevel_Blocking(inst, static_cast<std::int16_t>(v), rising, automatic));
    };
  }
  if (what == "offset") {
    if (!NumberArg(name, a[1], 0, 0xFFFF, &v, error)) return {};
    return [v](std::uint8_t inst) {
      return Print(FreqCntSetReferenceOffset_Blocking(inst, static_cast<std::uint16_t>(v)));
    };
  }
  if (what == "serial") {
    if (!ChoiceArg(name, a[1], {"secondary", "primary"}, &v, error) || !NumberArg(name, a[2], 0, 0xFFFFFFFFl, &w, error))
      return {};
    return [v, w](std::uint8_t inst) {
      return Print(FreqCntSetSerialno_Blocking(inst, static_cast<std::uint8_t>(v), static_cast<std::uint32_t>(w)));
    };
  }
  if (what == "nvs") {
    if (!ChoiceArg(name, a[1], {"user", "factory"}, &v, error)) return {};
    return [v](std::uint8_t inst) { return Print(FreqCntSetNvsDefault_Blocking(inst, static_cast<std::uint8_t>(v))); };
  }
  // access
  if (!ChoiceArg(name, a[1], {"user", "admin", "manufacturer"}, &v, error)) return {};
  return [v](std::uint8_t inst) {
    // The password never stands on the command line, where others can read it.
    MervoPasswordType pw{};
    std::string line;
    if (v != 0 && plat::readSecretLine("Password: ", line))
      std::memcpy(pw.Password, line.data(), std::min(line.size(), sizeof pw.Password));
    return Print(FreqCntSetAccessMode_Blocking(inst, static_cast<std::uint8_t>(v), pw));
  };
}

Action ParseGet(const std::vector<std::string>& a, std::string& error) {
  using Get = std::function<int(std::uint8_t)>;
  static const std::map<std::string, Get> kGets{
      {"connection", [](std::uint8_t i) { return Print(FreqCntGetConnectionMode_Blocking(i)); }},
      {"impedance", [](std::uint8_t i) { return Print(FreqCntGetImpedance_Blocking(i)); }},
      {"coupling", [](std::uint8_t i) { return Print(FreqCntGetDcCoupling_Blocking(i)); }},
      {"gatetime", [](std::uint8_t i) { return Print(FreqCntGetGateTime_Blocking(i)); }},
      {"trigger", [](std::uint8_t i) { return Print(FreqCntGetTriggerLevel_Blocking(i)); }},
      {"offset", [](std::uint8_t i) { return Print(FreqCntGetReferenceOffset_Blocking(i)); }}};
  const std::string all = "connection|impedance|coupling|gatetime|trigger|offset";
  if (a.size() != 1) {
    error = a.empty() ? "get: which setting? (" + all + ")" : "get: one setting only";
    return {};
  }
  const auto it = kGets.find(a[0]);
  if (it == kGets.end()) {
    error = "get: unknown setting '" + a[0] + "' (" + all + ")";
    return {};
  }
  return it->second;
}

Action Parse(const std::string& cmd, const std::vector<std::string>& a, std::string& error) {
  long v = 0;
  if (cmd == "frequency") {
    if (a.size() > 1) error = "frequency: one mode only";
    else if (a.empty() || ChoiceArg(cmd, a[0], {"normal", "nowait"}, &v, error))
      return [v](std::uint8_t inst) { return Print(FreqCntGetFrequency_Blocking(inst, static_cast<std::uint8_t>(v))); };
    return {};
  }
  if (cmd == "get") return ParseGet(a, error);
  if (cmd == "set") return ParseSet(a, error);
  if (cmd == "info") {
    if (a.size() > 1) error = "info: one type only";
    else if (a.empty() || NumberArg(cmd, a[0], 0, 255, &v, error))
      return [v](std::uint8_t inst) { return Print(FreqCntGetInfo_Blocking(inst, static_cast<std::uint8_t>(v))); };
    return {};
  }
  if (cmd == "fwu-start") {
    if (a.size() > 1) {
      error = "fwu-start: one argument only";
      return {};
    }
    const std::string arg = a.empty() ? "" : a[0];
    return [arg](std::uint8_t inst) {
      FreqCntIntf_StartFwu(inst, arg.c_str());
      std::fprintf(stderr, "counter_cli: the firmware update could not start\n");
      return kErrorConfirm;
    };
  }
  using Plain = std::function<int(std::uint8_t)>;
  static const std::map<std::string, Plain> kPlain{
      {"status", [](std::uint8_t i) { return Print(FreqCntGetStatus_Blocking(i)); }},
      {"version", [](std::uint8_t i) { return Print(FreqCntGetVersion_Blocking(i)); }},
      {"firmware", [](std::uint8_t i) { return Print(FreqCntGetFirmwareInfo_Blocking(i)); }},
      {"manufacturer", [](std::uint8_t i) { return Print(FreqCntGetManufacturerInfo_Blocking(i)); }},
      {"serial", [](std::uint8_t i) { return Print(FreqCntGetSerialno_Blocking(i)); }},
      {"temperature", [](std::uint8_t i) { return Print(FreqCntGetTemperature_Blocking(i)); }},
      {"access", [](std::uint8_t i) { return Print(FreqCntGetAccessMode_Blocking(i)); }},
      {"sysclk", [](std::uint8_t i) { return Print(FreqCntGetSysclk_Blocking(i)); }},
      {"init", [](std::uint8_t i) { return Print(FreqCntInit_Blocking(i)); }},
      {"fwu-check", [](std::uint8_t inst) {
         // Left as they are when the library finds no settings after all.
         std::uint16_t cur = 0xFFFF, avail = 0xFFFF;
         const bool newer = FreqCntIntf_CheckFwu(inst, &cur, &avail) != 0;
         if (cur == 0xFFFF) {
           std::fprintf(stderr, "counter_cli: the instrument answered neither version request\n");
           return kTimeout;
         }
         std::printf("installed 0x%04x, available 0x%04x: %s\n", cur, avail,
                     newer ? "a newer firmware is available" : "no newer firmware");
         return kOk;
       }}};
  const auto it = kPlain.find(cmd);
  if (it == kPlain.end()) {
    error = "unknown command '" + cmd + "'";
    return {};
  }
  if (!a.empty()) {
    error = cmd + ": takes no arguments";
    return {};
  }
  return it->second;
}

// The Quayhold beside this tool, whether or not it is there.
std::string ServerBesideUs(const char* argv0) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  return dir.substr(0, dir.rfind('/') + 1) + "Quayhold";
}

// VORN names the port server program; without it, the one beside this tool.
void DefaultVorn(const char* argv0) {
  if (std::getenv("VORN")) return;
  const std::string server = ServerBesideUs(argv0);
  if (access(server.c_str(), X_OK) == 0) setenv("VORN", server.c_str(), 1);
}

// What VORN must hold, for the lines that say it is wrong.
std::string VornMustHold(const char* argv0) {
  const std::string beside = ServerBesideUs(argv0);
  std::string text = "VORN must hold the full path of the port server program Quayhold, beside which (or in the lib "
                     "folder next to its bin folder) the client library lies";
  if (access(beside.c_str(), X_OK) == 0) text += ", e.g. VORN=" + beside;
  return text + "; unset, the Quayhold beside counter_cli is used";
}

// A VORN the user set that cannot be the server program: empty (it counts as
// set), or naming no executable file.
std::string VornProblem(const char* vorn) {
  if (*vorn == '\0') return "VORN is set but empty";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(vorn, ec) || access(vorn, X_OK) != 0)
    return std::string("VORN=") + vorn + " is not the port server program";
  return {};
}

// The line after the library's when none ran and none could be started.
// Where VORN names an executable file, the server (or the library) said why
// in the lines above; only a VORN other than the Quayhold beside this tool
// may be the wrong program, and then only if nothing was said.
std::string NotStartedLine(const std::string& server, const char* argv0) {
  const char* vorn = std::getenv("VORN");
  if (!vorn || !VornProblem(vorn).empty())
    return "no port server named \"" + server + "\" runs and none could be started";
  std::string line = "the port server \"" + server + "\" did not start; the lines above say why";
  std::error_code ec;
  if (!std::filesystem::equivalent(vorn, ServerBesideUs(argv0), ec))
    line += std::string(" (VORN=") + vorn + ": if no reason is shown above, " + VornMustHold(argv0) + ")";
  return line;
}

// Whether a port server of that name runs and takes connections.
bool ServerRuns(const std::string& name) { return VornProbeServer(name) == VornServerProbe::Ready; }

// A termination signal while the library may be in a long call: a wait for
// the instrument holds the library's lock, so the instance's own end cannot
// run. A port server this tool started is stopped by the rule of that end,
// not while another program uses it, but only once this process's handles
// to it are gone: a stopped server leaves its objects behind to a holder
// that then dies without closing them. So this image is replaced by a fresh
// one (kEndAfterSignal), which holds nothing, stops the server and ends
// with the signal.
constexpr char kEndAfterSignal[] = "--end-after-signal";
// A server that has gone leaves its objects to their holders: this process
// cannot close them while a call it waits in holds the library's lock, so
// it ends by a fresh image (kEndAfterServerGone), which holds nothing and
// removes what nobody holds any more.
constexpr char kEndAfterServerGone[] = "--end-after-server-gone";

// Set once FreqCntIntf_Init is called, and once it has returned, whether it
// started a server or not.
std::atomic<bool> gInitBegun{false};
std::atomic<bool> gInitDone{false};

// Ends by the fresh image that removes the objects of `server` that nobody
// holds; with `status`, or with the signal -`status`.
[[noreturn]] void EndServerGone(const std::string& server, int status) {
  std::fflush(nullptr);
  const std::string statusText = std::to_string(status);
  const char* argv[] = {"counter_cli", kEndAfterServerGone, statusText.c_str(), server.c_str(), nullptr};
  execv("/proc/self/exe", const_cast<char* const*>(argv));
  if (status < 0) plat::dieOfSignal(-status);
  std::_Exit(status);
}

int EndAfterServerGone(int argc, char** argv) {
  if (argc != 4) return kUsage;
  const int status = std::atoi(argv[2]);
  plat::removeStaleObjects(argv[3]);
  if (status < 0) plat::dieOfSignal(-status);
  return status;
}

struct ClientCalls {
  decltype(&VornConnectLocalAutoPid) Connect = nullptr;
  decltype(&VornGetConnectionCount) Count = nullptr;
  decltype(&VornStopServer) Stop = nullptr;
  decltype(&VornDisconnect) Disconnect = nullptr;
  bool Bind(const plat::Library& lib) {
    return lib.Bind("VornConnectLocalAutoPid", Connect) && lib.Bind("VornGetConnectionCount", Count) &&
           lib.Bind("VornStopServer", Stop) && lib.Bind("VornDisconnect", Disconnect);
  }
};

// The connections at `server` counted on a connection of our own (which
// counts itself); -1 when it cannot be asked.
long Connections(const ClientCalls& calls, VornClientType* c) {
  std::uint32_t n = 0;
  return calls.Count(c, &n) == VORN_ERROR_SUCCESS ? static_cast<long>(n) : -1;
}

// The client library that the counter library loaded, its calls bound; false
// when it loaded none, and so started no server through it.
bool OpenLoadedClient(plat::Library& client, ClientCalls& calls) {
  return client.Open(kCorvaneLibraryName, nullptr, true) == 0 && calls.Bind(client);
}

// Whether nobody but this process's instance uses `server`, asked on a
// connection of our own: that one and the instance's are all it counts.
// `stop`: a server found so is stopped on that connection. False when no
// connection can be made.
bool InstanceAlone(const ClientCalls& calls, const std::string& server, bool stop) {
  VornErrorType err = VORN_ERROR_SUCCESS;
  VornProgramIdType pid = 0;
  VornClientType* c = calls.Connect(&err, server.c_str(), &pid);
  if (!c) return false;
  const bool alone = Connections(calls, c) <= 2;
  if (alone && stop) calls.Stop(c);
  calls.Disconnect(c);
  return alone;
}

void SayServerGone(const std::string& server) {
  std::fprintf(stderr, "counter_cli: the port server \"%s\" has gone (stopped or killed)\n", server.c_str());
}

// While the tool waits for the instrument (as long as -w allows, at the
// start too), a port server that ends is noticed by its liveness: nobody is
// left to answer, so the tool says so and ends with the time-out status
// rather than waiting out -w. Only a server seen running can have gone; one
// the library is still starting is not yet seen. `onConnected`, if given,
// is called once this process's own connection to the server is made.
class ServerWatch {
 public:
  ServerWatch(std::string server, bool seen, std::function<void()> onConnected = {})
      : server_(std::move(server)), seen_(seen), onConnected_(std::move(onConnected)), thread_([this] { Run(); }) {}
  ~ServerWatch() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

 private:
  void Run() {
    std::unique_lock<std::mutex> g(lock_);
    auto nextLook = std::chrono::steady_clock::now() + kServerWatchPeriod;
    for (;;) {
      const auto wakeAt =
          onConnected_ ? std::min(nextLook, std::chrono::steady_clock::now() + kConnectionPoll) : nextLook;
      if (wake_.wait_until(g, wakeAt, [this] { return stop_; })) return;
      g.unlock();
      if (onConnected_ && HoldsConnectionTo(server_)) {
        onConnected_();
        onConnected_ = nullptr;
      }
      const bool look = std::chrono::steady_clock::now() >= nextLook;
      const bool runs = look && ServerRuns(server_);
      g.lock();
      if (stop_) return;
      if (!look) continue;
      nextLook = std::chrono::steady_clock::now() + kServerWatchPeriod;
      if (runs) {
        seen_ = true;
      } else if (seen_) {
        plat::restoreTerminalEcho();  // a password prompt may have it off
        SayServerGone(server_);
        EndServerGone(server_, kTimeout);
      }
    }
  }

  const std::string server_;
  bool seen_;
  std::function<void()> onConnected_;  // this thread's alone once it runs
  bool stop_ = false;
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;  // last: it starts once the fields above are set
};

// A server that this member's end stopped is waited out (at most the
// library's own start wait) before the turn is let go, so that the next
// member finds it gone and starts a new one rather than joining one on its
// way out.
void WaitOutStoppedServer(const std::string& server) {
  const auto giveUp = std::chrono::steady_clock::now() + kStoppedServerWait;
  while (ServerRuns(server) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The last member's end stops the server by the library's rule (which
// would apply it only when the process has gone) and the member, holding
// the turn, outlives its service: a command that comes meanwhile finds it
// in the group, waits, and starts a new server rather than joining the
// stopped one. A member whose server others use ends at once.
void StopIfAloneAndOutliveIt(const std::string& server) {
  plat::Library client;
  ClientCalls calls;
  if (!OpenLoadedClient(client, calls) || !InstanceAlone(calls, server, true)) return;
  HoldPoint("stopped");
  WaitOutStoppedServer(server);
}

[[noreturn]] void EndOnSignal(int sig, const std::string& server, ServerGroup& group) {
  plat::restoreTerminalEcho();
  // Not yet connected: nothing held, nothing started.
  if (!gInitBegun.load()) plat::dieOfSignal(sig);
  if (!group.In()) {
    if (ServerRuns(server)) plat::dieOfSignal(sig);
    EndServerGone(server, -sig);
  }
  // The decision is this member's alone until the process has gone.
  group.TakeTurn(true);
  // During the start the library may have spawned a server that is not
  // ready yet: it is waited for, up to a little more than the library's own
  // 3 s, unless the start ends without one.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!gInitDone.load() && !ServerRuns(server) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!ServerRuns(server)) EndServerGone(server, -sig);
  // Only the client library the counter library loaded: none loaded, none
  // started through it.
  plat::Library client;
  ClientCalls calls;
  if (!OpenLoadedClient(client, calls)) plat::dieOfSignal(sig);
  const std::string path = plat::MappedFileAt(reinterpret_cast<const void*>(calls.Connect));
  if (!InstanceAlone(calls, server, false) || path.empty()) plat::dieOfSignal(sig);
  const std::string sigText = std::to_string(sig);
  const std::string turnText = std::to_string(group.KeepTurnAcrossExec());
  const char* argv[] = {"counter_cli", kEndAfterSignal, sigText.c_str(), server.c_str(), path.c_str(),
                        turnText.c_str(), nullptr};
  execv("/proc/self/exe", const_cast<char* const*>(argv));
  plat::dieOfSignal(sig);  // no fresh image: the server stays
}

// The fresh image, holding the turn: the old instance's connection counts at
// the server until its liveness scan finds it gone (about a second); a
// program that connected meanwhile keeps the server running. A server it
// stops is waited out before the turn goes with the process.
int EndAfterSignal(int argc, char** argv) {
  if (argc != 6) return kUsage;
  const int sig = std::atoi(argv[2]);
  ServerGroup turn(argv[3], std::atoi(argv[5]));
  plat::Library client;
  ClientCalls calls;
  if (client.Open(argv[4]) == 0 && calls.Bind(client)) {
    VornErrorType err = VORN_ERROR_SUCCESS;
    VornProgramIdType pid = 0;
    if (VornClientType* c = calls.Connect(&err, argv[3], &pid)) {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      long n;
      while ((n = Connections(calls, c)) > 1 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (n == 1) calls.Stop(c);
      calls.Disconnect(c);
      if (n == 1) WaitOutStoppedServer(argv[3]);
    }
  }
  plat::dieOfSignal(sig);
}

int Usage(const std::string& error) {
  std::fprintf(stderr, "counter_cli: %s\nTry 'counter_cli --help'.\n", error.c_str());
  return kUsage;
}

// The example of an option that takes a value; null for the others.
const char* ValueExample(const std::string& opt) {
  static const std::map<std::string, const char*> kExamples{
      {"-n", "-nLab"}, {"-i", "-iBench"}, {"-c", "-c0"}, {"-w", "-w5000"}};
  const auto it = kExamples.find(opt.substr(0, 2));
  return it == kExamples.end() ? nullptr : it->second;
}

// Whether the word after an option without its value is that value: neither
// an option nor a command.
bool DetachedValue(const std::string& word) {
  if (word.empty() || word[0] == '-') return false;
  std::string error;
  return !Parse(word, {}, error) && error.rfind("unknown command", 0) == 0;
}

// No instance can be made, for a reason known before anything connects.
int NoInstance(const std::string& why) {
  std::fprintf(stderr, "counter_cli: %s\ncounter_cli: no counter instance could be made\n", why.c_str());
  return kNoInstance;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kEndAfterSignal) == 0) return EndAfterSignal(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], kEndAfterServerGone) == 0) return EndAfterServerGone(argc, argv);
  std::string server = "Quayhold", instName = "counter_cli";
  long comPort = 255, waitMs = 2000;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string opt = argv[i];
    const std::string val = opt.substr(2);
    std::string error;
    if (opt == "-h" || opt == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    // "-c 0": the value stands apart and would be taken for the command.
    if (const char* example = ValueExample(opt); example && val.empty()) {
      if (i + 1 < argc && DetachedValue(argv[i + 1]))
        return Usage(opt + ": write the value right after the option, e.g. " + opt + argv[i + 1]);
      return Usage(opt + ": the value is missing; write it right after the option, e.g. " + example);
    }
    if (opt.rfind("-n", 0) == 0) {
      if (const std::string why = VornServerNameProblem(val); !why.empty()) return Usage("-n: " + why);
      server = val;
    } else if (opt.rfind("-i", 0) == 0) {
      instName = val;
    } else if (opt.rfind("-c", 0) == 0) {
      if (!NumberArg("-c", val, 0, 255, &comPort, error)) return Usage(error);
    } else if (opt.rfind("-w", 0) == 0) {
      if (!NumberArg("-w", val, 1, 600000, &waitMs, error)) return Usage(error);
    } else {
      return Usage("unknown option " + opt);
    }
  }
  if (i >= argc) return Usage("no command given");
  const std::string cmd = argv[i];
  const std::vector<std::string> args(argv + i + 1, argv + argc);
  // Everything is checked before a connect, which may start a server.
  std::string error;
  const Action action = Parse(cmd, args, error);
  if (!action) return Usage(error);

  // What would make the instance fail is said before anything starts.
  const char* userVorn = std::getenv("VORN");
  if (userVorn)
    if (const std::string why = VornProblem(userVorn); !why.empty()) return NoInstance(why + ": " + VornMustHold(argv[0]));
  if (std::string why; !plat::namespaceUsable(&why))
    return NoInstance("the folder of the named objects, " + plat::namespaceDir() + ", cannot be used: " + why);
  // Versions are only worth reading when there is a firmware folder to
  // compare them with.
  if (cmd == "fwu-check" || cmd == "fwu-start") {
    std::string fwuPath;
    if (const std::string why = fwu::FwuSetupProblem(&fwuPath); !why.empty()) {
      std::fprintf(stderr, "counter_cli: %s: no firmware to check or install\n", why.c_str());
      return kErrorConfirm;
    }
  }

  DefaultVorn(argv[0]);
  FreqCntIntf_InstallDefaultErrorHandler(OnDefaultError);
  // A command that finds no server of the name, or one that commands like
  // it share, shares it: the last of them to end stops it. One at a time
  // starts it, so only the one whose start took effect says so. Lives to
  // the process's end: the signal thread may use it.
  static ServerGroup* const group = new ServerGroup(server);
  if (group->OthersIn() || !plat::objectExists(server)) group->Join();
  // Before the library starts its threads, which inherit the blocked signals.
  plat::watchTerminationSignals([server](int sig) { EndOnSignal(sig, server, *group); });
  // A member looks for the server only in its turn and keeps the turn until
  // its own connection is made (a start included): a member's end, which
  // decides in turn, counts it, and a server that end stopped has gone by
  // the time the turn is free, so it is never joined.
  if (group->In()) group->TakeTurn();
  const bool readyAtStart = ServerRuns(server);
  // Seen running, or someone else's that was starting.
  const bool serverWasRunning = readyAtStart || !group->In();
  std::uint8_t inst = 0;
  std::uint8_t init = 0;
  HoldPoint("connect");
  gInitBegun = true;
  // Once made, the connection counts at the server: the turn is given back
  // then, not after the instrument's answer.
  auto connected = [] { group->EndTurn(); };
  {
    ServerWatch watch(server, readyAtStart, group->In() ? std::function<void()>(connected) : nullptr);
    init = FreqCntIntf_Init(&inst, instName.c_str(), server.c_str(), static_cast<std::uint32_t>(comPort),
                            static_cast<std::uint32_t>(waitMs));
  }
  // Made by now, or never.
  if (group->In()) connected();
  gInitDone = true;
  const bool started = !serverWasRunning && plat::objectExists(server);
  if (started)
    std::fprintf(stderr,
                 "counter_cli: no port server named \"%s\" was running; started one for this command (stopped when the "
                 "last command that shares it ends)\n",
                 server.c_str());
  if (inst == 0) {
    std::fprintf(stderr, "counter_cli: no counter instance could be made\n");
    return kNoInstance;
  }
  FreqCntIntf_InstallErrorHandler(inst, OnError);
  if (init == MERVO_ERR_TIMEOUT && !ServerRuns(server)) {
    FreqCntIntf_DeleteInstance(inst, 0);
    // Nobody is left to ask: the command would only wait out -w.
    if (serverWasRunning || started) {
      SayServerGone(server);
      EndServerGone(server, kTimeout);
    }
    std::fprintf(stderr, "counter_cli: %s\n", NotStartedLine(server, argv[0]).c_str());
    std::fprintf(stderr, "counter_cli: no counter instance could be made\n");
    return kNoInstance;
  }
  if (init == MERVO_ERR_TIMEOUT) {
    if (started)
      std::fprintf(stderr,
                   "counter_cli: the instrument did not answer: no port server named \"%s\" was running, so no "
                   "instrument is linked to the one started now (is -n%s the right name?)\n",
                   server.c_str(), server.c_str());
    else
      std::fprintf(stderr, "counter_cli: the instrument did not answer its version request\n");
  }
  if (init == MERVO_ERR_VERSION) std::fprintf(stderr, "counter_cli: the instrument's firmware version differs from the library's\n");
  int status = 0;
  if (cmd == "fwu-start") {
    // The update lets go of the server and its loader may stop it: not watched.
    status = action(inst);
  } else {
    ServerWatch watch(server, true);
    status = action(inst);
  }
  if (status == kTimeout && !ServerRuns(server)) {
    SayServerGone(server);
    EndServerGone(server, status);
  }
  // The server is stopped at the end when the count says this is its last
  // user: judged in turn, so the last member sees itself alone.
  HoldPoint("end");
  if (group->In()) group->TakeTurn(true);
  HoldPoint("ending");
  FreqCntIntf_DeleteInstance(inst, group->In() ? 1 : 0);
  if (group->In()) StopIfAloneAndOutliveIt(server);
  return status;
}
