// The port server's settings, their defaults, the ini file that keeps them,
// and the records in which clients read and replace the transport layer.
// Threads: main thread only (the UART transport reads Uart while it runs;
// changes happen only while it is closed).
#pragma once

#include <cstdint>
#include <string>

#include "IniFile.h"
#include "VornTypes.h"

struct SocketSettings {
  std::string Ip = "127.0.0.1";  // at most 15 characters
  std::string PortText = "20000";
  int Protocol = 0;              // 0 raw, 1 trace multiplexer, -1 neither chosen
  std::string TraceIdText = "24";
  bool IgnoreChecksum = false;
  int Mode = 0;                  // 0 client, 1 server
  bool AutoConnect = true;
};

struct PortServerSettings {
  std::string ServerName;
  bool UseIniFile = true;
  bool MessageLogEnabled = true;
  bool LogDataToBinFile = false;
  bool LogDataToScreen = false;
  bool LogDataToTxtFile = false;
  VornTlIdType TlId = VORN_TL_UART;
  VornUartCfgType Uart = DefaultUart();  // Port kept in 8 bits
  std::uint32_t ClientPid = 255;
  SocketSettings Socket;
  // The target maker's USB vendor id and its target's product id, which
  // both USB transports look for.
  std::uint16_t UsbVendorId = 0x1209;
  std::uint16_t UsbProductId = 0x4C55;

  // What a missing ini key gives.
  static VornUartCfgType DefaultUart();
};

inline constexpr const char* kDefaultServerName = "Quayhold";
inline constexpr const char* kIniFileName = "Quayhold.ini";
inline constexpr const char* kIniBackupFileName = "Quayhold.ini.bak";

// Copies the ini file byte for byte to kIniBackupFileName (replacing an
// older copy; a link there is replaced, not written through), before the
// defaults overwrite it. Failed sets *error.
enum class IniBackup { Kept, NoFile, Failed };
IniBackup BackUpIniFile(std::string* error);

// The Default button: name, transport, log switches and UART basics.
void RestoreDefaultSettings(PortServerSettings& s);

// Reads every key; the server name only when takeName. False when the file
// could not be read (the caller reports it).
bool LoadSettingsFromIni(PortServerSettings& s, const IniFile& ini, bool takeName);
void SaveSettingsToIni(const PortServerSettings& s, IniFile& ini);

// The client's view of the transport layer.
VornTlParametersType GetTlParameters(const PortServerSettings& s);
// Copies what the transport-layer id uses from the client's parameters.
void ApplyTlParameters(PortServerSettings& s, VornTlIdType id, const VornTlParametersType& p);

// A text field's number, or def when it holds none.
std::uint32_t NumberOrDefault(const std::string& text, std::uint32_t def);
