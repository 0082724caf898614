// Threads: see UartSettings.h.
#include "UartSettings.h"

#include <cctype>

// Each field keeps only its low bits, two for parity, stop bits and RTS and one for CTS, so an
// out-of-range value wraps instead of spilling into its neighbour: parity 5 becomes 1.
VornUartPortCfgType UartSettings::MakePortCfg(unsigned parity, unsigned stopBits, unsigned cts, unsigned rts) {
  VornUartPortCfgType c{};
  c.Bits.Parity = parity & 3;
  c.Bits.StopBits = stopBits & 3;
  c.Bits.Cts = cts & 1;
  c.Bits.Rts = rts & 3;
  return c;
}

UartSettings UartSettings::FromCfg(const VornUartCfgType& cfg) {
  UartSettings s;
  // The narrowing to 8 bits wraps: a record naming port 257 opens COM1.
  s.Port = std::uint8_t(cfg.Port);
  s.BaudRate = cfg.BaudRate;
  s.PortCfg = MakePortCfg(cfg.PortCfg.Bits.Parity, cfg.PortCfg.Bits.StopBits, cfg.PortCfg.Bits.Cts,
                          cfg.PortCfg.Bits.Rts);
  s.PacketBasedFlowControl = cfg.PacketBasedFlowControl == 1;
  s.RetransmitTimeout = cfg.RetransmitTimeout;
  s.RetransmitCount = cfg.RetransmitCount;
  s.SingleWire = cfg.SingleWire == 1;
  s.WindowBasedFlowControl = cfg.WindowBasedFlowControl == 1;
  return s;
}

VornUartCfgType UartSettings::ToCfg() const {
  VornUartCfgType c{};
  c.Port = Port;
  c.BaudRate = BaudRate;
  c.PortCfg = PortCfg;
  c.PacketBasedFlowControl = PacketBasedFlowControl ? 1 : 0;
  c.RetransmitTimeout = RetransmitTimeout;
  c.RetransmitCount = RetransmitCount;
  c.SingleWire = SingleWire ? 1 : 0;
  c.WindowBasedFlowControl = WindowBasedFlowControl ? 1 : 0;
  return c;
}

std::string UartSettings::validate() const {
  // Only these two values are refused; Open puts "UART COM<n>: " before the text.
  if (Port == 0) return "COM port number 0 does not exist";
  if (BaudRate == 0) return "baud rate 0";
  return {};
}

unsigned ComPortNumberFromName(std::string_view portName) {
  std::string lower(portName);
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The first "com" anywhere counts, in any case: "\\.\COM3" gives 3, and a name with no digit
  // right after it gives 0.
  const auto at = lower.find("com");
  if (at == std::string::npos) return 0;
  unsigned n = 0;
  for (std::size_t i = at + 3; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])); ++i) {
    n = n * 10 + unsigned(lower[i] - '0');
    // Past 65,535 the name counts as having no number, which also stops a long digit run from
    // overflowing n.
    if (n > 0xFFFF) return 0;
  }
  return n;
}

bool UartPortRemoved(std::string_view portName, const UartSettings& settings) {
  const unsigned n = ComPortNumberFromName(portName);
  // A removed name with no number never matches. The full number is compared, so "COM257" does not
  // match port 1.
  return n != 0 && n == settings.Port;
}
