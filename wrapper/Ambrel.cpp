// The string wrapper's exports: one port-server connection per process,
// transport-layer set-up, versions, and messages as hexadecimal text.
// Threads: the host calls one function at a time; all state is
// process-wide and unlocked, as the host expects.
#include "Ambrel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "CorvaneLoad.h"
#include "HexTextCodec.h"
#include "Ods.h"
#include "Vorn.h"

namespace {

constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kRxStrSize = 4048;
// The client library of this build, and the server program beside it.
constexpr const char* kClientLibrary = sizeof(void*) == 8 ? "libCorvane64.so" : "libCorvane.so";
constexpr const char* kServerProgram = "Quayhold";
constexpr const char* kDefaultServerName = "Quayhold";
constexpr std::uint16_t LUMO_PACKET_CFM = 0xF0F5;

VornClientType* Ci = nullptr;
VornProgramIdType ProgramId = 0;
VornLumoMessageType LumoMsg;
std::uint32_t LumoMsgSize = 0;
char RxStr[kRxStrSize];
// The caller's setting only; the paths built from it live elsewhere, so a
// later VeeVornInit starts from the same setting again.
char VornPath[kPathSize];
int CommandTimeout = 2000;
int CommandDelay = 0;
VornTlParametersType TlParameters{};
char ClientVersionText[32];
char ServerVersionText[32];

const char* ErrorName(int code) {
  if (Corvane.VornGetErrorString) return Corvane.VornGetErrorString(static_cast<VornErrorType>(code));
  return VornErrorName(static_cast<std::uint32_t>(code));
}

void Disconnect() {
  if (Ci && Corvane.VornDisconnect) Corvane.VornDisconnect(Ci);
  Ci = nullptr;
}

// A failed call: a broken connection is dropped first, then the line.
int Report(const char* export_, int code) {
  if (code == VORN_ERROR_BROKEN_CONNECTION) Disconnect();
  Ods("Ambrel.dll: %s failed - %s.\n", export_, ErrorName(code));
  return code;
}

// Calls a bound function; without a loaded library the answer is the one
// the library gives a missing connection.
template <class F, class... A>
int Call(F fn, A... args) {
  if (!fn) return VORN_ERROR_UNSPECIFIED;
  return static_cast<int>(fn(args...));
}

void Pause() {
  // A negative delay means none, like 0.
  if (CommandDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(CommandDelay));
}

std::uint32_t Timeout() { return static_cast<std::uint32_t>(std::max(CommandTimeout, 0)); }

// The client library's full path and the directory it lies in; false when
// no path is set or it would not fit.
unsigned LibraryPaths(std::string& library, std::string& directory) {
  if (VornPath[0]) {
    library = VornPath;
    if (library.back() != '/') library += '/';
    library += kClientLibrary;
  } else {
    const char* env = std::getenv("VORN");
    if (!env || !*env) return ENOENT;
    library = env;
  }
  if (library.size() >= kPathSize) return ENAMETOOLONG;
  const std::size_t slash = library.rfind('/');
  directory = slash == std::string::npos ? "." : library.substr(0, slash == 0 ? 1 : slash);
  return 0;
}

// The server program: beside the client library, as the build lays them
// out, else in the bin folder over the library's folder, as an install does
// (P/lib or a multiarch P/lib/<triplet> beside P/bin).
std::string ServerProgram(const std::string& directory) {
  const std::string beside = directory + "/" + kServerProgram;
  for (const char* up : {"/../bin/", "/../../bin/"}) {
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) break;
    const std::string installed = directory + up + kServerProgram;
    if (std::filesystem::is_regular_file(installed, ec)) return installed;
  }
  return beside;
}

// Parses a text into LumoMsg and puts the program id into byte 0 and, for
// `stampByte4`, into a zero byte 4 of a message of 6 bytes or more.
int BuildMessage(const char* text, bool stampByte4) {
  if (!text) {
    LumoMsgSize = 0;
    return VORN_ERROR_NO_DATA;
  }
  const int parsed = hextext::StrToTxPacket(text, kRxStrSize, LumoMsg, LumoMsgSize);
  if (parsed != VORN_ERROR_SUCCESS) return parsed;
  auto* b = reinterpret_cast<std::uint8_t*>(&LumoMsg);
  if (stampByte4 && LumoMsgSize >= 6 && b[4] == 0) b[4] = ProgramId;
  b[0] = ProgramId;
  return VORN_ERROR_SUCCESS;
}

std::uint16_t LumoPrimitive() {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&LumoMsg);
  return static_cast<std::uint16_t>(b[2] | (b[3] << 8));
}

int SetTl(VornTlIdType id, const char* export_) {
  const int code = Call(Corvane.VornSetTransportLayer, Ci, id, &TlParameters);
  if (code != VORN_ERROR_SUCCESS) Report(export_, code);
  return code;
}

// FlushRx's own record: a request built in LumoMsg must survive the flush.
VornLumoMessageType FlushMsg;

int FlushRx() {
  for (;;) {
    std::uint32_t size = 0;
    const int code = Call(Corvane.VornGetPacketFromServer, Ci, &FlushMsg, &size);
    if (code == VORN_ERROR_SUCCESS) continue;
    if (code == VORN_ERROR_NO_DATA) return VORN_ERROR_SUCCESS;
    return Report("VeeVornFlushRx", code);
  }
}

// The reply text of the message in LumoMsg; an answer whose text would not
// fit RxStr gives VORN_ERROR_OUT_OF_MEMORY with the pieces that fitted.
int WriteRxStr() {
  if (!hextext::WriteReplyText(reinterpret_cast<const std::uint8_t*>(&LumoMsg), LumoMsgSize, RxStr, sizeof RxStr))
    return VORN_ERROR_OUT_OF_MEMORY;
  return VORN_ERROR_SUCCESS;
}

}  // namespace

extern "C" {

AMBREL_API void VeeVornSetPath(char* Path) {
  if (!Path) {
    VornPath[0] = '\0';
    return;
  }
  const std::size_t len = strnlen(Path, kPathSize);
  if (len >= kPathSize) {
    Ods("Ambrel.dll: VeeVornSetPath failed - path too long.\n");
    return;
  }
  std::memcpy(VornPath, Path, len + 1);
}

AMBREL_API int VeeVornInit(char* ShmName) {
  CommandTimeout = 2000;
  CommandDelay = 0;
  VornUartCfgType& uart = TlParameters.UartCfg;
  uart.Port = 1;
  uart.BaudRate = 9600;
  uart.PortCfg.Bits.Parity = 0;
  uart.PortCfg.Bits.StopBits = 1;
  uart.PortCfg.Bits.Cts = 1;
  uart.PortCfg.Bits.Rts = 0;
  uart.PacketBasedFlowControl = 0;
  uart.RetransmitTimeout = 250;
  uart.RetransmitCount = 4;
  uart.SingleWire = 0;

  // A library already loaded stays: a later call need not find it again
  // (its path setting or VORN may have changed since).
  static std::string loadedDirectory;
  std::string directory = loadedDirectory;
  if (!CorvaneLoaded()) {
    std::string library;
    unsigned loadError = LibraryPaths(library, directory);
    if (loadError == 0) loadError = CorvaneLoadDll(library.c_str());
    if (loadError != 0) return static_cast<int>(loadError);
    loadedDirectory = directory;
  }

  // No name would connect to one server and start another: the started
  // server's name without "-n" is the default, so ask for that by name.
  const char* name = ShmName ? ShmName : kDefaultServerName;
  bool started = false;
  while (!Ci) {
    VornErrorType error = VORN_ERROR_SUCCESS;
    Ci = Corvane.VornConnectLocalAutoPid(&error, name, &ProgramId);
    if (Ci) break;
    // One start per call: a server that started but does not let us in is
    // reported, not started again.
    if (error == VORN_ERROR_SERVER_NOT_FOUND && !started) {
      started = true;
      const std::string server = ServerProgram(directory);
      const VornErrorType s = Corvane.VornStartServer(server.c_str(), name, VORN_START_LOG_DATA_TO_SCREEN);
      if (s != VORN_ERROR_SUCCESS) {
        Ods("Ambrel.dll: VeeVornInit failed to start server - %s.\n", ErrorName(s));
        return s;
      }
      continue;
    }
    Ods("Ambrel.dll: VeeVornInit failed to connect - %s.\n", ErrorName(error));
    return error;
  }
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornTerminate(void) {
  int result = VORN_ERROR_SERVER_NOT_FOUND;
  if (Ci) {
    std::uint32_t count = 0;
    result = Call(Corvane.VornGetConnectionCount, Ci, &count);
    if (result != VORN_ERROR_SUCCESS) {
      Report("VeeVornTerminate", result);
    } else if (count <= 1) {
      result = Call(Corvane.VornStopServer, Ci);
      if (result != VORN_ERROR_SUCCESS) Report("VeeVornTerminate", result);
    }
    Disconnect();
  }
  CorvaneUnloadDll();
  return result;
}

AMBREL_API const char* VeeVornGetVersion(void) { return "0.6"; }

AMBREL_API const char* VeeVornGetClientDllVersion(void) {
  // Not loaded: there is no version to read, and no function to call.
  if (!Corvane.VornGetClientDllVersion) return "VornGetClientDllVersion Error";
  VornVersionInfoType v{};
  Corvane.VornGetClientDllVersion(&v);
  std::snprintf(ClientVersionText, sizeof ClientVersionText, "%d.%d (Build %d)", static_cast<int>(v.Major),
                static_cast<int>(v.Minor), static_cast<int>(v.Build));
  return ClientVersionText;
}

AMBREL_API const char* VeeVornGetServerVersion(void) {
  VornVersionInfoType v{};
  const int code = Call(Corvane.VornGetServerVersion, Ci, &v);
  if (code != VORN_ERROR_SUCCESS) {
    Report("VeeVornGetServerVersion", code);
    return "VornGetServerVersion Error";
  }
  std::snprintf(ServerVersionText, sizeof ServerVersionText, "%d.%d (Build %d)", static_cast<int>(v.Major),
                static_cast<int>(v.Minor), static_cast<int>(v.Build));
  return ServerVersionText;
}

AMBREL_API int VeeVornTlClose(void) { return SetTl(VORN_TL_DISABLED, "VeeVornTlClose"); }
AMBREL_API int VeeVornTlKestrel(void) { return SetTl(VORN_TL_USB_KESTREL, "VeeVornTlKestrel"); }
AMBREL_API int VeeVornTlHalyard(void) { return SetTl(VORN_TL_USB_HALYARD, "VeeVornTlHalyard"); }

AMBREL_API int VeeVornTlUart(int Port, int BaudRate) {
  TlParameters.UartCfg.Port = static_cast<std::uint32_t>(Port);
  TlParameters.UartCfg.BaudRate = static_cast<std::uint32_t>(BaudRate);
  return SetTl(VORN_TL_UART, "VeeVornTlUart");
}

AMBREL_API int VeeVornSetUartStopBits(int StopBits) {
  if (StopBits != 1 && StopBits != 2) return VORN_ERROR_UNSPECIFIED;
  TlParameters.UartCfg.PortCfg.Bits.StopBits = static_cast<std::uint32_t>(StopBits);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartParity(int Parity) {
  if (Parity < 0 || Parity > 2) return VORN_ERROR_UNSPECIFIED;
  TlParameters.UartCfg.PortCfg.Bits.Parity = static_cast<std::uint32_t>(Parity);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartRts(int Rts) {
  if (Rts < 0 || Rts > 3) return VORN_ERROR_UNSPECIFIED;
  TlParameters.UartCfg.PortCfg.Bits.Rts = static_cast<std::uint32_t>(Rts);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartCts(int Cts) {
  if (Cts < 0 || Cts > 1) return VORN_ERROR_UNSPECIFIED;
  TlParameters.UartCfg.PortCfg.Bits.Cts = static_cast<std::uint32_t>(Cts);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartPacketBased(int Enabled, int RetransmitTimeout, int RetransmitCount) {
  TlParameters.UartCfg.PacketBasedFlowControl = static_cast<std::uint32_t>(Enabled);
  TlParameters.UartCfg.RetransmitTimeout = static_cast<std::uint32_t>(RetransmitTimeout);
  TlParameters.UartCfg.RetransmitCount = static_cast<std::uint32_t>(RetransmitCount);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartWindowBased(int Enabled) {
  TlParameters.UartCfg.WindowBasedFlowControl = static_cast<std::uint32_t>(Enabled);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetUartSingleWire(int Enabled) {
  TlParameters.UartCfg.SingleWire = static_cast<std::uint32_t>(Enabled);
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetCommandTimeout(int Timeout) {
  CommandTimeout = Timeout;
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornSetCommandDelay(int Delay) {
  CommandDelay = Delay;
  return VORN_ERROR_SUCCESS;
}

AMBREL_API int VeeVornFlushRx(void) { return FlushRx(); }

AMBREL_API int VeeVornTxStr(char* pTxStr) {
  int code = BuildMessage(pTxStr, false);
  if (code == VORN_ERROR_SUCCESS) {
    code = Call(Corvane.VornSendPacketToServer, Ci, &LumoMsg, LumoMsgSize);
    Call(Corvane.VornSendPendingPacketsToServer, Ci);
  }
  if (code != VORN_ERROR_SUCCESS) Report("VeeVornTxStr", code);
  Pause();
  return code;
}

AMBREL_API int VeeVornTxRxStrWait(char* pTxStr, char* pPrimitive, char** pRxStr) {
  RxStr[0] = '\0';
  std::uint16_t primitive = 0;
  if (pPrimitive) {
    const char* p = pPrimitive;
    while (hextext::IsSpace(*p)) ++p;
    std::size_t len = 0;
    while (p[len] && !hextext::IsSpace(p[len])) ++len;
    primitive = static_cast<std::uint16_t>(hextext::TokenValue(p, len));
  }
  int code = BuildMessage(pTxStr, true);
  if (code == VORN_ERROR_SUCCESS) {
    code = Call(Corvane.VornSendPacketToServerAndWait, Ci, Timeout(), &LumoMsg, LumoMsgSize, primitive, &LumoMsg,
                &LumoMsgSize);
    if (code == VORN_ERROR_SUCCESS) code = WriteRxStr();
  }
  if (code != VORN_ERROR_SUCCESS) Report("VeeVornTxRxStrWait", code);
  Pause();
  if (pRxStr) *pRxStr = RxStr;
  return code;
}

AMBREL_API int VeeVornTxRxStr(char* pTxStr, char** pRxStr) {
  RxStr[0] = '\0';
  int code = BuildMessage(pTxStr, true);
  if (code == VORN_ERROR_SUCCESS) {
    // Whatever is still queued is dropped before the request leaves, never
    // after: an answer that comes back quickly must not be thrown away. A
    // connection the flush found broken sends nothing.
    code = FlushRx();
    if (code == VORN_ERROR_SUCCESS) {
      code = Call(Corvane.VornSendPacketToServer, Ci, &LumoMsg, LumoMsgSize);
      Call(Corvane.VornSendPendingPacketsToServer, Ci);
    }
  }
  if (code == VORN_ERROR_SUCCESS) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const int got = Call(Corvane.VornGetPacketFromServer, Ci, &LumoMsg, &LumoMsgSize);
      if (got == VORN_ERROR_SUCCESS && LumoMsgSize >= 4 && LumoPrimitive() == LUMO_PACKET_CFM)
        continue;  // the link's own acknowledgement, not the answer
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (got != VORN_ERROR_NO_DATA) {
        code = got;
        break;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (elapsed > static_cast<long long>(Timeout())) {
        code = VORN_ERROR_SERVER_TIMEOUT;
        break;
      }
    }
    if (code == VORN_ERROR_SUCCESS) code = WriteRxStr();
  }
  if (code != VORN_ERROR_SUCCESS) Report("VeeVornTxRxStr", code);
  Pause();
  if (pRxStr) *pRxStr = RxStr;
  return code;
}

}  // extern "C"
