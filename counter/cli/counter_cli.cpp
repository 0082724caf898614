// counter_cli: the frequency counter from a shell, over the counter library.
// One instance, one command, the confirm printed as the decoder's text; the
// exit status says whether the instrument answered and how.
// Threads: main only; the library's error handlers may run on its receive
// threads and only write to standard error.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Tachyra.h"

namespace {

constexpr int kOk = 0;
constexpr int kErrorConfirm = 1;  // the instrument answered with an error status
constexpr int kTimeout = 2;       // no confirm within the waiting time
constexpr int kNoInstance = 3;    // no instance could be made
constexpr int kUsage = 64;

const char kUsageText[] =
    "Usage: counter_cli [-n<server>] [-i<instance name>] [-c<com port>] [-w<wait ms>] <command> [arguments]\n"
    "  -n  port server name (default Quayhold)\n"
    "  -i  instance name (default counter_cli)\n"
    "  -c  COM port of the instrument: 0 the server's PC simulation, 255 the server's own port (default 255)\n"
    "  -w  longest wait for a confirm in milliseconds (default 2000)\n"
    "Commands (each prints the instrument's confirm):\n"
    "  frequency [normal|nowait]     measure the frequency once\n"
    "  status | version | firmware | manufacturer | serial | temperature | access | sysclk | init\n"
    "  info [type]                   diagnostic values of that type (default 0)\n"
    "  get <setting>                 connection, impedance, coupling, gatetime, trigger, offset\n"
    "  set <setting> <value>         connection intref|intrefout|extref|bypass, impedance 50|high,\n"
    "                                coupling dc|ac, gatetime <0-12>, trigger <mV> [rising|falling] [auto],\n"
    "                                offset <n>, serial primary|secondary <n>, nvs user|factory,\n"
    "                                access user|admin|manufacturer (the password is read from standard input)\n"
    "  fwu-check                     whether newer firmware lies in the installation directory\n"
    "  fwu-start [arg]               update the firmware (ends with the update's status)\n"
    "Exit status: 0 confirmed, 1 error status, 2 no confirm in time, 3 no instance, 64 usage.\n";

void OnDefaultError(std::uint8_t errNo, const char* function, const char*, std::uint32_t, const char* text) {
  std::fprintf(stderr, "counter_cli: error %u in %s%s\n", unsigned(errNo), function, text);
}

void OnError(std::uint8_t, std::uint8_t errNo, const char*, const char* function, const char*, std::uint32_t,
             const char* text) {
  std::fprintf(stderr, "counter_cli: error %u in %s: %s\n", unsigned(errNo), function, text);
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

int Set(std::uint8_t inst, const std::vector<std::string>& a) {
  if (a.size() < 2) return kUsage;
  const std::string& what = a[0];
  long v = 0, w = 0;
  if (what == "connection" && Choice(a[1], {"intref", "intrefout", "extref", "bypass"}, &v))
    return Print(FreqCntSetConnectionMode_Blocking(inst, static_cast<std::uint8_t>(v)));
  if (what == "impedance" && Choice(a[1], {"high", "50"}, &v))
    return Print(FreqCntSetImpedance_Blocking(inst, static_cast<std::uint8_t>(v)));
  if (what == "coupling" && Choice(a[1], {"ac", "dc"}, &v))
    return Print(FreqCntSetDcCoupling_Blocking(inst, static_cast<std::uint8_t>(v)));
  if (what == "gatetime" && Number(a[1], 0, 12, &v))
    return Print(FreqCntSetGateTime_Blocking(inst, static_cast<std::uint8_t>(v)));
  if (what == "trigger" && Number(a[1], -32768, 32767, &v)) {
    bool rising = true, automatic = false;
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "rising") rising = true;
      else if (a[i] == "falling") rising = false;
      else if (a[i] == "auto") automatic = true;
      else return kUsage;
    }
    return Print(FreqCntSetTriggerLevel_Blocking(inst, static_cast<std::int16_t>(v), rising, automatic));
  }
  if (what == "offset" && Number(a[1], 0, 0xFFFF, &v))
    return Print(FreqCntSetReferenceOffset_Blocking(inst, static_cast<std::uint16_t>(v)));
  if (what == "serial" && a.size() == 3 && Choice(a[1], {"secondary", "primary"}, &v) &&
      Number(a[2], 0, 0xFFFFFFFFl, &w))
    return Print(FreqCntSetSerialno_Blocking(inst, static_cast<std::uint8_t>(v), static_cast<std::uint32_t>(w)));
  if (what == "nvs" && Choice(a[1], {"user", "factory"}, &v))
    return Print(FreqCntSetNvsDefault_Blocking(inst, static_cast<std::uint8_t>(v)));
  if (what == "access" && Choice(a[1], {"user", "admin", "manufacturer"}, &v)) {
    // The password never stands on the command line, where others can read it.
    MervoPasswordType pw{};
    char line[64] = {};
    if (v != 0 && std::fgets(line, sizeof line, stdin)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      std::memcpy(pw.Password, line, std::min(std::strlen(line), sizeof pw.Password));
    }
    return Print(FreqCntSetAccessMode_Blocking(inst, static_cast<std::uint8_t>(v), pw));
  }
  return kUsage;
}

int Get(std::uint8_t inst, const std::string& what) {
  if (what == "connection") return Print(FreqCntGetConnectionMode_Blocking(inst));
  if (what == "impedance") return Print(FreqCntGetImpedance_Blocking(inst));
  if (what == "coupling") return Print(FreqCntGetDcCoupling_Blocking(inst));
  if (what == "gatetime") return Print(FreqCntGetGateTime_Blocking(inst));
  if (what == "trigger") return Print(FreqCntGetTriggerLevel_Blocking(inst));
  if (what == "offset") return Print(FreqCntGetReferenceOffset_Blocking(inst));
  return kUsage;
}

int Run(std::uint8_t inst, const std::string& cmd, const std::vector<std::string>& a) {
  long v = 0;
  if (cmd == "frequency") {
    if (!a.empty() && !Choice(a[0], {"normal", "nowait"}, &v)) return kUsage;
    return Print(FreqCntGetFrequency_Blocking(inst, static_cast<std::uint8_t>(v)));
  }
  if (!a.empty() && cmd != "info" && cmd != "get" && cmd != "set" && cmd != "fwu-start") return kUsage;
  if (cmd == "status") return Print(FreqCntGetStatus_Blocking(inst));
  if (cmd == "version") return Print(FreqCntGetVersion_Blocking(inst));
  if (cmd == "firmware") return Print(FreqCntGetFirmwareInfo_Blocking(inst));
  if (cmd == "manufacturer") return Print(FreqCntGetManufacturerInfo_Blocking(inst));
  if (cmd == "serial") return Print(FreqCntGetSerialno_Blocking(inst));
  if (cmd == "temperature") return Print(FreqCntGetTemperature_Blocking(inst));
  if (cmd == "access") return Print(FreqCntGetAccessMode_Blocking(inst));
  if (cmd == "sysclk") return Print(FreqCntGetSysclk_Blocking(inst));
  if (cmd == "init") return Print(FreqCntInit_Blocking(inst));
  if (cmd == "info") {
    if (a.size() > 1 || (!a.empty() && !Number(a[0], 0, 255, &v))) return kUsage;
    return Print(FreqCntGetInfo_Blocking(inst, static_cast<std::uint8_t>(v)));
  }
  if (cmd == "get") return a.size() == 1 ? Get(inst, a[0]) : kUsage;
  if (cmd == "set") return Set(inst, a);
  if (cmd == "fwu-check") {
    std::uint16_t cur = 0, avail = 0;
    const bool newer = FreqCntIntf_CheckFwu(inst, &cur, &avail) != 0;
    std::printf("installed 0x%04x, available 0x%04x: %s\n", cur, avail,
                newer ? "a newer firmware is available" : "no newer firmware");
    return cur == 0xFFFF ? kTimeout : kOk;
  }
  if (cmd == "fwu-start") {
    if (a.size() > 1) return kUsage;
    FreqCntIntf_StartFwu(inst, a.empty() ? "" : a[0].c_str());
    std::fprintf(stderr, "counter_cli: the firmware update could not start\n");
    return kErrorConfirm;
  }
  return kUsage;
}

// VORN names the port server program; without it, the one beside this tool.
void DefaultVorn(const char* argv0) {
  if (std::getenv("VORN")) return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  dir = dir.substr(0, dir.rfind('/') + 1);
  const std::string server = dir + "Quayhold";
  if (access(server.c_str(), X_OK) == 0) setenv("VORN", server.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = "Quayhold", instName = "counter_cli";
  long comPort = 255, waitMs = 2000;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string opt = argv[i];
    const std::string val = opt.substr(2);
    if (opt.rfind("-n", 0) == 0 && !val.empty() && val.size() <= 80) server = val;
    else if (opt.rfind("-i", 0) == 0 && !val.empty()) instName = val;
    else if (opt.rfind("-c", 0) == 0 && Number(val, 0, 255, &comPort)) {
    } else if (opt.rfind("-w", 0) == 0 && Number(val, 1, 600000, &waitMs)) {
    } else {
      std::fputs(kUsageText, stderr);
      return kUsage;
    }
  }
  if (i >= argc) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string cmd = argv[i];
  const std::vector<std::string> args(argv + i + 1, argv + argc);
  // A mistyped command connects to nothing (a connect may start a server).
  static const char* const kCommands[] = {"frequency", "status",  "version", "firmware",  "manufacturer",
                                          "serial",    "temperature", "access", "sysclk", "init",
                                          "info",      "get",     "set",     "fwu-check", "fwu-start"};
  if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return cmd == c; })) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }

  DefaultVorn(argv[0]);
  FreqCntIntf_InstallDefaultErrorHandler(OnDefaultError);
  std::uint8_t inst = 0;
  const std::uint8_t init = FreqCntIntf_Init(&inst, instName.c_str(), server.c_str(), static_cast<std::uint32_t>(comPort),
                                             static_cast<std::uint32_t>(waitMs));
  if (inst == 0) {
    std::fprintf(stderr, "counter_cli: no counter instance could be made\n");
    return kNoInstance;
  }
  FreqCntIntf_InstallErrorHandler(inst, OnError);
  if (init == MERVO_ERR_TIMEOUT) std::fprintf(stderr, "counter_cli: the instrument did not answer its version request\n");
  if (init == MERVO_ERR_VERSION) std::fprintf(stderr, "counter_cli: the instrument's firmware version differs from the library's\n");
  const int status = Run(inst, cmd, args);
  if (status == kUsage) std::fputs(kUsageText, stderr);
  FreqCntIntf_DeleteInstance(inst, 0);
  return status;
}
