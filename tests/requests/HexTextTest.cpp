// Hexadecimal text: the token rules of the parser, the reply text, and the
// two text exports through a port server in this process.
#include <cstring>

#include "HexTextCodec.h"
#include "RequestTestSupport.h"

namespace {

using namespace reqtest;

// One parser case: the input text, the return code expected, and the bytes expected after byte 0,
// so the expected size is one more than the bytes held.
struct TokenRow {
  const char* legend;
  const char* text;
  int result;
  Bytes bytes;  // bytes 1 .. size-1 (task id first)
};

// Each token after the first is stored low byte first in (characters + 1) / 2 bytes. So "333"
// gives 0x33 0x03, "55555" gives 0x55 0x55 0x05, and the seven characters of "0x12345" give 45 23
// 01 00. The first token fills only the one task-id byte.
const TokenRow kTokenRows[] = {
    {"primitive written with four digits", "00 F0F0 81 00", 0, {0x00, 0xF0, 0xF0, 0x81, 0x00}},
    {"widths 1,2,3,4,5,8", "01 1 22 333 4444 55555 88888888", 0,
     {0x01, 0x01, 0x22, 0x33, 0x03, 0x44, 0x44, 0x55, 0x55, 0x05, 0x00, 0x88, 0x88, 0x88, 0x88}},
    {"three characters give two bytes", "00 123", 0, {0x00, 0x23, 0x01}},
    {"0x counts as characters", "00 0x1 0x12345", 0, {0x00, 0x01, 0x00, 0x45, 0x23, 0x01, 0x00}},
    {"lower and upper case", "ab CdEf", 0, {0xAB, 0xEF, 0xCD}},
    {"task id truncated to 8 bits", "1234 00", 0, {0x34, 0x00}},
    {"blanks before, between and after", "   07    F0F0   ", 0, {0x07, 0xF0, 0xF0}},
    {"tabs and line ends separate too", "07\tF0F0\r\n01", 0, {0x07, 0xF0, 0xF0, 0x01}},
    {"reading stops at the first other character", "00 12zz", 0, {0x00, 0x12, 0x00}},
    {"token without a hex digit is 0", "00 zz", 0, {0x00, 0x00}},
    {"more than eight digits saturate", "00 123456789", 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"no token: two bytes, task id 0", "   ", 0, {0x00}},
    {"empty text", "", 0, {0x00}},
};

TEST(HexTextParser, TokenTable) {
  auto msg = std::make_unique<VornLumoMessageType>();
  for (const TokenRow& row : kTokenRows) {
    // Filling the whole record with 0x5C lets the last check show that the parser never writes
    // byte 0.
    std::memset(msg.get(), 0x5C, sizeof *msg);
    // Starting at 99 makes any row fail that leaves the size unset.
    std::uint32_t size = 99;
    EXPECT_EQ(hextext::StrToTxPacket(row.text, 1024, *msg, size), row.result) << row.legend;
    const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
    EXPECT_EQ(size, row.bytes.size() + 1) << row.legend;
    EXPECT_EQ(Bytes(b + 1, b + size), row.bytes) << row.legend;
    EXPECT_EQ(b[0], 0x5C) << row.legend << ": byte 0 is the caller's";
  }
}

// With a limit of 1024 the text and its terminator must fit. So 1023 characters pass, while 1024
// are refused with NO_DATA and the size is set to 0.
TEST(HexTextParser, LengthLimit) {
  auto msg = std::make_unique<VornLumoMessageType>();
  std::uint32_t size = 0;
  std::string text(1023, ' ');
  text[0] = '1';
  EXPECT_EQ(hextext::StrToTxPacket(text.c_str(), 1024, *msg, size), VORN_ERROR_SUCCESS);
  // A "1" followed only by blanks is just the task id, so the size is 2.
  EXPECT_EQ(size, 2u);
  text += ' ';
  EXPECT_EQ(hextext::StrToTxPacket(text.c_str(), 1024, *msg, size), VORN_ERROR_NO_DATA);
  EXPECT_EQ(size, 0u);
  // The wrapper's limit.
  std::string longer(4047, '1');
  // The same rule holds at 4048: 4047 characters pass and 4048 do not.
  EXPECT_EQ(hextext::StrToTxPacket(longer.c_str(), 4048, *msg, size), VORN_ERROR_SUCCESS);
  longer += '1';
  EXPECT_EQ(hextext::StrToTxPacket(longer.c_str(), 4048, *msg, size), VORN_ERROR_NO_DATA);
}

// Byte 0 is not printed. Byte 1 takes three characters, the primitive in bytes 2-3 takes five, and
// each later byte takes three, so six bytes give 3 + 5 + 3 + 3 = 14.
TEST(HexTextReply, FormatAndExactFit) {
  const std::uint8_t reply[] = {0x81, 0x00, 0xF1, 0xF0, 0x12, 0x34};
  const std::string expected = "00 F0F1 12 34 ";
  ASSERT_EQ(expected.size(), 3u * sizeof reply - 4);
  char out[32];
  // An OutSize of 15 is the exact fit: 14 characters and the terminator.
  EXPECT_TRUE(hextext::WriteReplyText(reply, sizeof reply, out, expected.size() + 1));
  EXPECT_EQ(out, expected);
  std::memset(out, '#', sizeof out);
  EXPECT_FALSE(hextext::WriteReplyText(reply, sizeof reply, out, expected.size()));
  // With an OutSize of 14, "34 " and the terminator no longer fit, so the text stops after "12 "
  // and the call returns false.
  EXPECT_STREQ(out, "00 F0F1 12 ") << "the pieces that fitted";
  // An OutSize of 0 leaves no room even for the terminator.
  EXPECT_FALSE(hextext::WriteReplyText(reply, sizeof reply, out, 0));
}

using HexTextExports = ServerRig;

TEST_F(HexTextExports, QueryReplyExactlyFittingAndOneByteShort) {
  const Bytes reply{kClientPid, 0x00, 0xF1, 0xF0, 0x12, 0x34};
  // Every request gets the same reply, whose byte 0 is the client's id.
  ScriptedTarget target(name, [&](const Bytes&) { return std::vector<Bytes>{reply}; });
  ASSERT_TRUE(target.connected());
  const std::string expected = "00 F0F1 12 34 ";
  char out[32];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(VornStrSendPacketQuery(client->c, kLongMs, const_cast<char*>("00 F0F0 00 00"), 0xF0F1, out,
                                   static_cast<std::uint32_t>(expected.size() + 1)),
            VORN_ERROR_SUCCESS);
  EXPECT_EQ(out, expected);
  std::memset(out, '#', sizeof out);
  // Being one byte short gives OUT_OF_MEMORY, and the pieces that did fit stay in out.
  EXPECT_EQ(VornStrSendPacketQuery(client->c, kLongMs, const_cast<char*>("00 F0F0 00 00"), 0xF0F1, out,
                                   static_cast<std::uint32_t>(expected.size())),
            VORN_ERROR_OUT_OF_MEMORY);
  EXPECT_STREQ(out, "00 F0F1 12 ");
  EXPECT_EQ(out[expected.size()], '#') << "nothing written past OutSize";
}

TEST_F(HexTextExports, OverlongTextIsRefusedAndNothingSent) {
  ScriptedTarget target(name, nullptr);
  ASSERT_TRUE(target.connected());
  std::string text(1024, ' ');
  text[0] = '1';
  // Both exports refuse 1024 characters with NO_DATA, as the parser does at a limit of 1024.
  EXPECT_EQ(VornStrSendPacket(client->c, text.data()), VORN_ERROR_NO_DATA);
  char out[8];
  EXPECT_EQ(VornStrSendPacketQuery(client->c, 10, text.data(), 0, out, sizeof out), VORN_ERROR_NO_DATA);
  EXPECT_EQ(VornStrSendPacket(client->c, const_cast<char*>("2A 4242 01")), VORN_ERROR_SUCCESS);
  Bytes got;
  // The valid packet is the first request the target sees, which shows the two refused calls sent
  // nothing; its byte 0 carries the client's id.
  ASSERT_TRUE(target.NextRequest(got));
  EXPECT_EQ(got, (Bytes{kClientPid, 0x2A, 0x42, 0x42, 0x01})) << "the first thing the target sees";
}

}  // namespace
