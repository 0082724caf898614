// UART settings: the client record's conversion, validation, and the
// COM-port check's port-name parsing.
#include <gtest/gtest.h>

#include "UartSettings.h"

namespace {

// FromCfg keeps only the low 8 bits of Port, so 0x103 becomes 3, and it treats any
// PacketBasedFlowControl value other than 1 as off; ToCfg then writes that flag back as 0 but
// returns the PortCfg bits unchanged.
TEST(UartSettings, FromTheClientRecord) {
  VornUartCfgType c{};
  c.Port = 0x103;  // kept in 8 bits
  c.BaudRate = 9600;
  c.PortCfg.Bits.Parity = 2;
  c.PortCfg.Bits.StopBits = 2;
  c.PortCfg.Bits.Rts = 3;
  c.PacketBasedFlowControl = 2;  // only 1 switches a flag on
  c.RetransmitTimeout = 5;
  c.RetransmitCount = 7;
  c.SingleWire = 1;
  c.WindowBasedFlowControl = 1;
  const UartSettings s = UartSettings::FromCfg(c);
  EXPECT_EQ(s.Port, 3);
  EXPECT_FALSE(s.PacketBasedFlowControl);
  EXPECT_TRUE(s.SingleWire);
  EXPECT_TRUE(s.WindowBasedFlowControl);
  const VornUartCfgType back = s.ToCfg();
  EXPECT_EQ(back.Port, 3u);
  EXPECT_EQ(back.PortCfg.Val, c.PortCfg.Val);
  EXPECT_EQ(back.PacketBasedFlowControl, 0u);
  EXPECT_EQ(back.RetransmitCount, 7u);

  // validate() returns an empty result for a valid record; a baud rate of 0 or port 0 makes it
  // non-empty.
  UartSettings d;  // the defaults
  EXPECT_EQ(d.Port, 1);
  EXPECT_EQ(d.BaudRate, 115200u);
  EXPECT_EQ(d.PortCfg.Bits.Cts, 1u);
  EXPECT_EQ(d.PortCfg.Bits.Rts, 0u);
  EXPECT_TRUE(d.validate().empty());
  d.BaudRate = 0;
  EXPECT_FALSE(d.validate().empty());
  d.BaudRate = 9600;
  d.Port = 0;
  EXPECT_FALSE(d.validate().empty());
}

TEST(UartSettings, PortNumberFromTheRemovedDeviceName) {
  struct Row {
    const char* name;
    unsigned number;
  };
  // The number follows "COM" in either case, anywhere in the name; trailing characters are
  // ignored, and a name without that prefix or without digits gives 0.
  for (const Row& r : {Row{"COM3", 3}, Row{"com12", 12}, Row{"USB Serial (COM7)", 7}, Row{"COM", 0},
                       Row{"ttyUSB0", 0}, Row{"", 0}, Row{"COM3x", 3}}) {
    EXPECT_EQ(ComPortNumberFromName(r.name), r.number) << r.name;
  }
  UartSettings s;
  s.Port = 3;
  EXPECT_TRUE(UartPortRemoved("COM3", s));
  // COM31 parses to 31, not 3, and ttyUSB3 parses to 0, so neither matches port 3.
  EXPECT_FALSE(UartPortRemoved("COM31", s));
  EXPECT_FALSE(UartPortRemoved("ttyUSB3", s));
}

}  // namespace
