// Threads: main thread only.
#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Files.h"

// Value-initialised, so every field not set here (Rts, parity, stop bits and the flow-control and
// single-wire flags) starts at zero. RetransmitCount 4 is also the default that
// LoadSettingsFromIni uses for a missing key.
VornUartCfgType PortServerSettings::DefaultUart() {
  VornUartCfgType u{};
  u.Port = 1;
  u.BaudRate = 115200;
  u.PortCfg.Bits.Cts = 1;
  u.RetransmitTimeout = 1000;
  u.RetransmitCount = 4;
  return u;
}

// Only the fields named here change. ClientPid, Socket, WindowBasedFlowControl, parity, stop bits
// and the USB ids keep their current values. RetransmitCount becomes 1, not the 4 of DefaultUart.
void RestoreDefaultSettings(PortServerSettings& s) {
  s.ServerName = kDefaultServerName;
  s.TlId = VORN_TL_UART;
  s.LogDataToBinFile = s.LogDataToScreen = s.LogDataToTxtFile = false;
  s.Uart.Port = 1;
  s.Uart.BaudRate = 115200;
  s.Uart.PortCfg.Bits.Cts = 1;
  s.Uart.PortCfg.Bits.Rts = 0;
  s.Uart.PacketBasedFlowControl = 0;
  s.Uart.RetransmitTimeout = 1000;
  s.Uart.RetransmitCount = 1;
  s.Uart.SingleWire = 0;
}

// The whole ini file is read into memory and then written out as the backup. A missing ini file is
// reported as NoFile and leaves *error untouched.
IniBackup BackUpIniFile(std::string* error) {
  std::string text;
  if (!plat::readRegularFile(kIniFileName, &text)) {
    // errno is read straight after the failed read, before any other call can change it.
    if (errno == ENOENT) return IniBackup::NoFile;
    *error = std::string("cannot read ") + kIniFileName + ": " + std::strerror(errno);
    return IniBackup::Failed;
  }
  // replaceFile fills *error itself when it fails, so Failed always comes with a message.
  return plat::replaceFile(kIniBackupFileName, text, plat::kOutputFileMode, error) ? IniBackup::Kept
                                                                                   : IniBackup::Failed;
}

// A missing key falls back to the default given in its call. With takeName false, ServerName keeps
// its current value. As written, this always returns true.
bool LoadSettingsFromIni(PortServerSettings& s, const IniFile& ini, bool takeName) {
  if (takeName) s.ServerName = ini.ReadString("Server", "name", kDefaultServerName);
  s.LogDataToBinFile = ini.ReadBool("Server", "LogDataToBinFile", false);
  s.LogDataToScreen = ini.ReadBool("Server", "LogDataToScreen", false);
  s.LogDataToTxtFile = ini.ReadBool("Server", "LogDataToTxtFile", false);
  // Cast without a range check, so any integer in the file becomes the transport-layer id.
  s.TlId = static_cast<VornTlIdType>(ini.ReadInteger("TransportLayer", "Type", 1));
  s.ClientPid = static_cast<std::uint32_t>(ini.ReadInteger("TransportLayer", "ClientPid", 255));
  // Kept to 8 bits as the header requires; for example, 257 becomes 1.
  s.Uart.Port = static_cast<std::uint32_t>(ini.ReadInteger("Uart", "Port", 1)) & 0xFF;
  s.Uart.BaudRate = static_cast<std::uint32_t>(ini.ReadInteger("Uart", "BaudRate", 115200));
  s.Uart.PortCfg.Bits.Cts = ini.ReadBool("Uart", "CtsControl", true);
  // RTS control fits in two bits; for example, 5 becomes 1.
  s.Uart.PortCfg.Bits.Rts = static_cast<std::uint32_t>(ini.ReadInteger("Uart", "RtsControl", 0)) & 3;
  s.Uart.PacketBasedFlowControl = ini.ReadBool("Uart", "PacketBasedFlowControl", false);
  s.Uart.RetransmitTimeout = static_cast<std::uint32_t>(ini.ReadInteger("Uart", "RetransmitTimeout", 1000));
  s.Uart.RetransmitCount = static_cast<std::uint32_t>(ini.ReadInteger("Uart", "RetransmitCount", 4));
  s.Uart.SingleWire = ini.ReadBool("Uart", "UartSingleWire", false);
  s.Uart.WindowBasedFlowControl = ini.ReadBool("Uart", "WindowBasedFlowControl", false);
  // Cut to 15 characters, the length of the longest dotted IPv4 address.
  s.Socket.Ip = ini.ReadString("SOCKET", "IP", "127.0.0.1").substr(0, 15);
  // The numbers' texts as they stand: the socket refuses one that is no
  // number ("Wrong format in socket port"), where reading up to the first
  // other character would connect to another port without a word.
  s.Socket.PortText = ini.ReadString("SOCKET", "Port", "20000");
  // Read as it stands; SaveSettingsToIni writes any value other than 0 or 1 back as -1.
  s.Socket.Protocol = static_cast<int>(ini.ReadInteger("SOCKET", "PROTOCOL", 0));
  s.Socket.Mode = static_cast<int>(ini.ReadInteger("SOCKET", "Mode", 0));
  s.Socket.TraceIdText = ini.ReadString("GSM TRACE", "Id", "24");
  s.Socket.IgnoreChecksum = ini.ReadBool("SOCKET LUMO OPTIONS", "CS", false);
  s.Socket.AutoConnect = ini.ReadBool("SOCKET", "AUTOCONNECT", true);
  return true;
}

namespace {
// A number field's text as saved: a number as its decimal value, anything
// else as it stands, so a text that is no number stays the user's to mend
// rather than being replaced by a 0.
std::string savedNumberText(const std::string& text) {
  // At most 9 digits, so stoul cannot overflow and the value fits in 32 bits. "007" is saved as
  // "7". "12a", "" and a 10-digit text are saved unchanged.
  const bool number = !text.empty() && text.size() <= 9 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  return number ? std::to_string(std::stoul(text)) : text;
}
}  // namespace

void SaveSettingsToIni(const PortServerSettings& s, IniFile& ini) {
  ini.WriteString("Server", "name", s.ServerName);
  ini.WriteBool("Server", "LogDataToBinFile", s.LogDataToBinFile);
  ini.WriteBool("Server", "LogDataToScreen", s.LogDataToScreen);
  ini.WriteBool("Server", "LogDataToTxtFile", s.LogDataToTxtFile);
  ini.WriteInteger("TransportLayer", "Type", s.TlId);
  ini.WriteInteger("TransportLayer", "ClientPid", s.ClientPid);
  ini.WriteInteger("Uart", "Port", s.Uart.Port & 0xFF);
  ini.WriteInteger("Uart", "BaudRate", s.Uart.BaudRate);
  ini.WriteBool("Uart", "CtsControl", s.Uart.PortCfg.Bits.Cts);
  ini.WriteInteger("Uart", "RtsControl", s.Uart.PortCfg.Bits.Rts);
  ini.WriteBool("Uart", "PacketBasedFlowControl", s.Uart.PacketBasedFlowControl);
  ini.WriteInteger("Uart", "RetransmitTimeout", s.Uart.RetransmitTimeout);
  ini.WriteInteger("Uart", "RetransmitCount", s.Uart.RetransmitCount);
  ini.WriteBool("Uart", "UartSingleWire", s.Uart.SingleWire);
  ini.WriteBool("Uart", "WindowBasedFlowControl", s.Uart.WindowBasedFlowControl);
  ini.WriteString("SOCKET", "IP", s.Socket.Ip);
  ini.WriteString("SOCKET", "Port", savedNumberText(s.Socket.PortText));
  // -1 marks "neither chosen", as in SocketSettings.
  ini.WriteInteger("SOCKET", "PROTOCOL", s.Socket.Protocol == 0 || s.Socket.Protocol == 1 ? s.Socket.Protocol : -1);
  ini.WriteInteger("SOCKET", "Mode", s.Socket.Mode);
  ini.WriteString("GSM TRACE", "Id", savedNumberText(s.Socket.TraceIdText));
  ini.WriteBool("SOCKET LUMO OPTIONS", "CS", s.Socket.IgnoreChecksum);
  ini.WriteBool("SOCKET", "AUTOCONNECT", s.Socket.AutoConnect);
}

// The whole text must be a decimal number. "" and "12a" give def, and so does a value beyond
// unsigned long, which sets ERANGE.
std::uint32_t NumberOrDefault(const std::string& text, std::uint32_t def) {
  if (text.empty()) return def;
  char* end = nullptr;
  // errno is cleared first, so an ERANGE left over from an earlier call cannot make a good number
  // fail.
  errno = 0;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  // end equal to the start means no digit was read, as with "abc"; a non-null *end means
  // characters follow the digits.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return def;
  return static_cast<std::uint32_t>(n);
}

// The whole UART record is copied, then normalised: the port is masked to 8 bits, Reserved is
// cleared and each flag is forced to exactly 0 or 1.
VornTlParametersType GetTlParameters(const PortServerSettings& s) {
  VornTlParametersType p{};
  p.UartCfg = s.Uart;
  p.UartCfg.Port = s.Uart.Port & 0xFF;
  p.UartCfg.PortCfg.Bits.Reserved = 0;
  p.UartCfg.PacketBasedFlowControl = s.Uart.PacketBasedFlowControl ? 1 : 0;
  p.UartCfg.SingleWire = s.Uart.SingleWire ? 1 : 0;
  p.UartCfg.WindowBasedFlowControl = s.Uart.WindowBasedFlowControl ? 1 : 0;
  p.ClientPid = s.ClientPid;
  // Zero-filled first, so a shorter address leaves nothing of a longer one.
  std::strncpy(p.SocketCfg.IP, s.Socket.Ip.c_str(), sizeof p.SocketCfg.IP - 1);
  // An empty number field reads as 0.
  p.SocketCfg.Port = NumberOrDefault(s.Socket.PortText, 0);
  p.SocketCfg.Id = NumberOrDefault(s.Socket.TraceIdText, 0);
  // A protocol of -1, or any value other than 1, goes to the client as 0 (raw).
  p.SocketCfg.Protocol = s.Socket.Protocol == 1 ? 1 : 0;
  p.SocketCfg.Options = s.Socket.IgnoreChecksum ? 1 : 0;
  // Mode passes straight through, e.g. 1 for server.
  p.SocketCfg.SocketType = static_cast<std::uint32_t>(s.Socket.Mode);
  return p;
}

// Only the part of the settings that belongs to id is changed; an unknown id changes nothing. TlId
// itself is never set here.
void ApplyTlParameters(PortServerSettings& s, VornTlIdType id, const VornTlParametersType& p) {
  if (id == VORN_TL_UART) {
    const VornUartCfgType& u = p.UartCfg;
    s.Uart.Port = u.Port & 0xFF;
    s.Uart.BaudRate = u.BaudRate;
    // Copied field by field, so the client's Reserved bits are never taken over.
    s.Uart.PortCfg.Bits.Parity = u.PortCfg.Bits.Parity;
    s.Uart.PortCfg.Bits.StopBits = u.PortCfg.Bits.StopBits;
    s.Uart.PortCfg.Bits.Cts = u.PortCfg.Bits.Cts;
    s.Uart.PortCfg.Bits.Rts = u.PortCfg.Bits.Rts;
    s.Uart.RetransmitTimeout = u.RetransmitTimeout;
    s.Uart.RetransmitCount = u.RetransmitCount;
    // Only 1 switches a flag on.
    s.Uart.PacketBasedFlowControl = u.PacketBasedFlowControl == 1;
    s.Uart.SingleWire = u.SingleWire == 1;
    s.Uart.WindowBasedFlowControl = u.WindowBasedFlowControl == 1;
  } else if (id == VORN_TL_PC_SIMULATION) {
    s.ClientPid = p.ClientPid;
  } else if (id == VORN_TL_SOCKET) {
    const VornSocketCfgType& c = p.SocketCfg;
    // strnlen stops at the array's end when the client's address has no terminating zero; the
    // result is then cut to 15 characters.
    s.Socket.Ip.assign(c.IP, strnlen(c.IP, sizeof c.IP));
    if (s.Socket.Ip.size() > 15) s.Socket.Ip.resize(15);
    s.Socket.PortText = std::to_string(c.Port);
    s.Socket.TraceIdText = std::to_string(c.Id);
    // A protocol value other than 0 or 1 keeps the current setting instead of storing it.
    s.Socket.Protocol = c.Protocol == 0 ? 0 : c.Protocol == 1 ? 1 : s.Socket.Protocol;
    // Only bit 0 of Options counts; for example, 3 turns checksum ignoring on.
    s.Socket.IgnoreChecksum = c.Options & 1;
    s.Socket.Mode = static_cast<int>(c.SocketType);
  }
}
