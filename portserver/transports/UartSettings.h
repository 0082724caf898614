// The UART transport's settings as the port server holds them, with the
// conversions to and from the client channel's record and the COM-port
// check the main thread runs when a COM port is removed.
//
// Threads: the main thread owns a UartSettings; the UART transport reads it
// at Open (and adjusts it there) while the main thread waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "VornTypes.h"

struct UartSettings {
  std::uint8_t Port = 1;
  std::uint32_t BaudRate = 115200;
  VornUartPortCfgType PortCfg = MakePortCfg(0, 0, 1, 0);
  bool PacketBasedFlowControl = false;
  std::uint32_t RetransmitTimeout = 1000;  // ms; raised to kMinRetransmitTimeout at open
  std::uint32_t RetransmitCount = 1;
  bool SingleWire = false;
  bool WindowBasedFlowControl = false;

  static constexpr std::uint32_t kMinRetransmitTimeout = 10;

  static VornUartPortCfgType MakePortCfg(unsigned parity, unsigned stopBits, unsigned cts, unsigned rts);
  // A client's record: the port is kept in 8 bits, and each flag is on
  // exactly when its field is 1.
  static UartSettings FromCfg(const VornUartCfgType& cfg);
  VornUartCfgType ToCfg() const;
  // Empty when the settings can open a port; otherwise why not.
  std::string validate() const;
};

// The number behind "com" in a port name, compared without case ("COM12"
// gives 12); 0 when there is none.
unsigned ComPortNumberFromName(std::string_view portName);

// The COM-port check: true when the removed device `portName` is the port
// that the UART settings open, so the UART must be stopped (and retried).
bool UartPortRemoved(std::string_view portName, const UartSettings& settings);
