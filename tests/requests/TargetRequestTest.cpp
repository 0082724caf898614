// The target request helpers against a port server in this process: the
// exact request bytes, the confirm checks, the time-out rules, the refusals,
// and every helper end to end against the simulated target.
#include <atomic>
#include <cstring>

#include "RequestTestSupport.h"

namespace {

using namespace reqtest;

// ---------------------------------------------------------------------------
// Request bytes: with Timeout 0 a helper sends and returns at once, and the
// scripted target sees exactly what went out.

struct RequestRow {
  const char* legend;
  // Calls one helper with Timeout 0. The RAM write and the text send take no timeout at all.
  std::function<VornErrorType(VornClientType*)> call;
  // Every byte the target receives: byte 0 is the client's id 0x21, byte 1 is the task id, and
  // then comes the primitive, low byte first.
  Bytes expected;
};

// These payloads have bytes that are easy to spot in the expected requests.
const std::uint8_t kData3[] = {0xAA, 0xBB, 0xCC};
const std::uint8_t kData2[] = {0x01, 0x02};
// The outputs sit at namespace scope so the capture-less lambdas of the table can reach them.
// gSink and gU32 are preset before each row to prove that Timeout 0 writes nothing.
std::uint8_t gSink[64];
std::uint32_t gU32;
std::uint16_t gU16;
std::uint8_t gLen;
char gText[16];

// Multi-byte fields go low byte first: the memory read of area 0x1234 at 0x89ABCDEF for 0x0010
// bytes ends with 34 12, EF CD AB 89, 10 00. Most requests carry 0x21 0x00 after the primitive.
// The RAM write, which takes no timeout, carries neither, and the NVS default carries only the
// byte 0x21.
const RequestRow kRequestRows[] = {
    {"test connection", [](VornClientType* c) { return VornTestTargetConnection(c, 0); }, {0x21, 0x00, 0x00, 0xFF}},
    {"lumo version", [](VornClientType* c) { return VornGetLumoVersion(c, 0, &gU32); },
     {0x21, 0x00, 0xF0, 0xF0, 0x21, 0x00}},
    {"build info",
     [](VornClientType* c) {
       // The length goes both in and out: on entry it gives the room in gText.
       gLen = sizeof gText;
       return VornGetSwBuildInfo(c, 0, &gU32, &gU16, &gU32, &gU32, &gLen, gText);
     },
     {0x21, 0x00, 0xF2, 0xF0}},
    {"memory read", [](VornClientType* c) { return VornMemoryRead(c, 0, 0x1234, 0x89ABCDEF, 0x0010, gSink); },
     {0x21, 0x00, 0xE0, 0xF0, 0x21, 0x00, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x10, 0x00}},
    {"memory write", [](VornClientType* c) { return VornMemoryWrite(c, 0, 0x0007, 0x00001000, 3, kData3); },
     {0x21, 0x00, 0xE2, 0xF0, 0x21, 0x00, 0x07, 0x00, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},
    {"memory set", [](VornClientType* c) { return VornMemorySet(c, 0, 2, 0x10, 0x01020304, 0x5A); },
     {0x21, 0x00, 0xE4, 0xF0, 0x21, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x5A}},
    {"memory set default", [](VornClientType* c) { return VornMemorySetDefault(c, 0, 3, 0x20); },
     {0x21, 0x00, 0xE6, 0xF0, 0x21, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x00}},
    {"ram read", [](VornClientType* c) { return VornRamRead(c, 0, 0x12345678, 16, gSink); },
     {0x21, 0x00, 0x31, 0xF0, 0x21, 0x00, 0x78, 0x56, 0x34, 0x12, 0x10}},
    {"ram write", [](VornClientType* c) { return VornRamWrite(c, 0x12345678, 2, kData2); },
     {0x21, 0x00, 0x30, 0xF0, 0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0x02}},
    {"ram set", [](VornClientType* c) { return VornRamSet(c, 0, 0x100, 0x20, 0xEE); },
     {0x21, 0x00, 0x34, 0xF0, 0x21, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xEE}},
    {"nvs set default", [](VornClientType* c) { return VornNvsSetDefault(c, 0); }, {0x21, 0x00, 0x19, 0xF1, 0x21}},
    {"nvs read", [](VornClientType* c) { return VornNvsRead(c, 0, 0x0204, 5, gSink); },
     {0x21, 0x00, 0x1B, 0xF1, 0x21, 0x00, 0x04, 0x02, 0x05}},
    {"nvs write", [](VornClientType* c) { return VornNvsWrite(c, 0, 0x0204, 2, kData2); },
     {0x21, 0x00, 0x1D, 0xF1, 0x21, 0x00, 0x04, 0x02, 0x02, 0x01, 0x02}},
    // The send path stamps byte 4 of a stamped primitive when it is 0.
    {"text packet", [](VornClientType* c) { return VornStrSendPacket(c, const_cast<char*>("07 F0F0 00 00")); },
     {0x21, 0x07, 0xF0, 0xF0, 0x21, 0x00}},
};

using RequestBytes = ServerRig;

// All rows share one scripted target whose queue keeps arrival order, so each row's request is the
// next one taken.
TEST_F(RequestBytes, EachHelperSendsItsRequestAndTimeoutZeroReturnsAtOnce) {
  ScriptedTarget target(name, nullptr);
  ASSERT_TRUE(target.connected());
  for (const RequestRow& row : kRequestRows) {
    std::memset(gSink, 0x5C, sizeof gSink);
    gU32 = 0xDEADBEEF;
    // With Timeout 0, success only means the request was handed over, not that any confirm came
    // back.
    EXPECT_EQ(row.call(client->c), VORN_ERROR_SUCCESS) << row.legend;
    Bytes got;
    // NextRequest waits up to kLongMs, so a request that never went out fails here instead of
    // hanging the test.
    ASSERT_TRUE(target.NextRequest(got)) << row.legend;
    EXPECT_EQ(got, row.expected) << row.legend;
    // Timeout 0 writes no output.
    EXPECT_EQ(gSink[0], 0x5C) << row.legend;
    EXPECT_EQ(gU32, 0xDEADBEEFu) << row.legend;
  }
}

// A memory write has a 14-byte header: four bytes before the area, then two for the area, four for
// the address and two for the length.
TEST_F(RequestBytes, OversizedWriteIsRefusedAndNothingIsSent) {
  ScriptedTarget target(name, nullptr);
  ASSERT_TRUE(target.connected());
  std::vector<std::uint8_t> data(65535, 0x11);
  // 14 + 65,535 bytes would pass the end of the message record.
  EXPECT_EQ(VornMemoryWrite(client->c, 0, 1, 0, 65535, data.data()), VORN_ERROR_UNSPECIFIED);
  // 14 + 65,523 fits the record but not the server's packet buffer.
  EXPECT_EQ(VornMemoryWrite(client->c, 0, 1, 0, 65523, data.data()), VORN_ERROR_UNSPECIFIED);
  // The largest write the server takes goes out whole.
  EXPECT_EQ(VornMemoryWrite(client->c, 0, 1, 0, 65522, data.data()), VORN_ERROR_SUCCESS);
  Bytes got;
  ASSERT_TRUE(target.NextRequest(got));
  // 14 + 65,522 makes 65,536 bytes. Because this is the first request the target holds, the two
  // refused writes sent nothing.
  EXPECT_EQ(got.size(), 65536u) << "the refused writes sent nothing before it";
}

// A null handle or a null output pointer is refused with UNSPECIFIED. No target is connected in
// this test.
TEST_F(RequestBytes, NullHandleAndNullOutputsGive19) {
  std::uint8_t d[4];
  std::uint32_t v;
  std::uint8_t len = 4;
  char text[4];
  char out[8];
  EXPECT_EQ(VornTestTargetConnection(nullptr, 10), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornMemoryRead(nullptr, 10, 0, 0, 4, d), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornRamWrite(nullptr, 0, 4, d), VORN_ERROR_UNSPECIFIED);
  // Even with a valid handle, a null required output is refused with the same code.
  EXPECT_EQ(VornGetLumoVersion(client->c, 10, nullptr), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornGetSwBuildInfo(client->c, 10, &v, nullptr, &v, &v, &len, text), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornMemoryRead(client->c, 10, 0, 0, 4, nullptr), VORN_ERROR_UNSPECIFIED);
  // Both text exports refuse a null handle, and the plain send also refuses a null text.
  EXPECT_EQ(VornStrSendPacket(nullptr, const_cast<char*>("00 FF00")), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornStrSendPacket(client->c, nullptr), VORN_ERROR_UNSPECIFIED);
  EXPECT_EQ(VornStrSendPacketQuery(nullptr, 10, const_cast<char*>("00 FF00"), 0xFF00, out, sizeof out),
            VORN_ERROR_UNSPECIFIED);
}

// ---------------------------------------------------------------------------
// Confirms: the scripted target answers with chosen bytes.

struct ConfirmRow {
  const char* legend;
  Bytes confirm;  // without byte 0, which is the client's id
  // The return code the helper must give for this confirm.
  VornErrorType result;
  Bytes data;     // memory/RAM/NVS reads: expected Data (empty: untouched)
};

// Prepends kClientPid, the byte the tables leave out, so byte 0 of the confirm names the client
// that asked.
Bytes WithPid(const Bytes& body) {
  Bytes m{kClientPid};
  for (std::uint8_t b : body) m.push_back(b);
  return m;
}

// A memory read of area 0x0102, address 0x03040506, length 2.
const ConfirmRow kMemoryReadRows[] = {
    {"matching confirm", {0, 0xE1, 0xF0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0x00, 0xDE, 0xAD}, VORN_ERROR_SUCCESS,
     {0xDE, 0xAD}},
    {"other area", {0, 0xE1, 0xF0, 0x03, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0x00, 0xDE, 0xAD}, VORN_ERROR_UNSPECIFIED, {}},
    {"other address", {0, 0xE1, 0xF0, 0x02, 0x01, 0x07, 0x05, 0x04, 0x03, 0x02, 0x00, 0xDE, 0xAD}, VORN_ERROR_UNSPECIFIED,
     {}},
    {"other length", {0, 0xE1, 0xF0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x01, 0x00, 0xDE, 0xAD}, VORN_ERROR_UNSPECIFIED,
     {}},
    {"data cut short", {0, 0xE1, 0xF0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0x00, 0xDE}, VORN_ERROR_UNSPECIFIED, {}},
    {"echo cut short", {0, 0xE1, 0xF0, 0x02, 0x01, 0x06}, VORN_ERROR_UNSPECIFIED, {}},
};

using Confirms = ServerRig;

// Each row builds its own scripted target, which ends with the loop body and answers any request
// with the row's confirm. The matching confirm carries task 0, primitive E1 F0, area 02 01,
// address 06 05 04 03 and length 02 00, followed by the data.
TEST_F(Confirms, MemoryReadChecksEchoAndLength) {
  for (const ConfirmRow& row : kMemoryReadRows) {
    ScriptedTarget target(name, [&](const Bytes&) { return std::vector<Bytes>{WithPid(row.confirm)}; });
    ASSERT_TRUE(target.connected());
    // The 0x5C marking shows whether a refused confirm left Data untouched.
    std::uint8_t data[2] = {0x5C, 0x5C};
    EXPECT_EQ(VornMemoryRead(client->c, kLongMs, 0x0102, 0x03040506, 2, data), row.result) << row.legend;
    // An empty expected value means the refusal must leave both bytes at 0x5C.
    const Bytes expected = row.data.empty() ? Bytes{0x5C, 0x5C} : row.data;
    EXPECT_EQ(Bytes(data, data + 2), expected) << row.legend;
  }
}

// Other helpers: a confirm per row, answered to whatever was asked.
struct HelperConfirmRow {
  const char* legend;
  // Receives an eight-byte buffer, which only the reading helpers use.
  std::function<VornErrorType(VornClientType*, std::uint8_t* data)> call;
  Bytes confirm;
  VornErrorType result;
  Bytes data;  // expected first bytes of data (empty: untouched)
};

// The confirms follow the request layout. The RAM read echo is address 00 10 00 00 and length 02
// before the data, and the NVS read echo is address 00 03 and length 01. The RAM set and NVS write
// rows pass with no echo, or with FF FF where an address would be, so those helpers take the
// confirm without comparing an echo.
const HelperConfirmRow kHelperRows[] = {
    {"ram read", [](VornClientType* c, std::uint8_t* d) { return VornRamRead(c, kLongMs, 0x1000, 2, d); },
     {0, 0x32, 0xF0, 0x00, 0x10, 0x00, 0x00, 0x02, 0x12, 0x34}, VORN_ERROR_SUCCESS, {0x12, 0x34}},
    {"ram read other address", [](VornClientType* c, std::uint8_t* d) { return VornRamRead(c, kLongMs, 0x1000, 2, d); },
     {0, 0x32, 0xF0, 0x01, 0x10, 0x00, 0x00, 0x02, 0x12, 0x34}, VORN_ERROR_UNSPECIFIED, {}},
    {"ram read cut short", [](VornClientType* c, std::uint8_t* d) { return VornRamRead(c, kLongMs, 0x1000, 2, d); },
     {0, 0x32, 0xF0, 0x00, 0x10, 0x00, 0x00, 0x02, 0x12}, VORN_ERROR_UNSPECIFIED, {}},
    {"nvs read", [](VornClientType* c, std::uint8_t* d) { return VornNvsRead(c, kLongMs, 0x0300, 1, d); },
     {0, 0x1C, 0xF1, 0x00, 0x03, 0x01, 0x77}, VORN_ERROR_SUCCESS, {0x77}},
    {"nvs read other length", [](VornClientType* c, std::uint8_t* d) { return VornNvsRead(c, kLongMs, 0x0300, 1, d); },
     {0, 0x1C, 0xF1, 0x00, 0x03, 0x02, 0x77, 0x78}, VORN_ERROR_UNSPECIFIED, {}},
    {"memory write", [](VornClientType* c, std::uint8_t*) { return VornMemoryWrite(c, kLongMs, 9, 0, 3, kData3); },
     {0, 0xE3, 0xF0, 0x09, 0x00}, VORN_ERROR_SUCCESS, {}},
    {"memory write other area",
     [](VornClientType* c, std::uint8_t*) { return VornMemoryWrite(c, kLongMs, 9, 0, 3, kData3); },
     {0, 0xE3, 0xF0, 0x08, 0x00}, VORN_ERROR_UNSPECIFIED, {}},
    {"memory set other area", [](VornClientType* c, std::uint8_t*) { return VornMemorySet(c, kLongMs, 9, 0, 4, 1); },
     {0, 0xE5, 0xF0, 0x08, 0x00}, VORN_ERROR_UNSPECIFIED, {}},
    {"memory set default other area",
     [](VornClientType* c, std::uint8_t*) { return VornMemorySetDefault(c, kLongMs, 9, 0); },
     {0, 0xE7, 0xF0, 0x08, 0x00}, VORN_ERROR_UNSPECIFIED, {}},
    {"ram set checks no echo", [](VornClientType* c, std::uint8_t*) { return VornRamSet(c, kLongMs, 0, 4, 1); },
     {0, 0x35, 0xF0}, VORN_ERROR_SUCCESS, {}},
    {"nvs write checks no echo",
     [](VornClientType* c, std::uint8_t*) { return VornNvsWrite(c, kLongMs, 0x0300, 2, kData2); },
     {0, 0x1E, 0xF1, 0xFF, 0xFF}, VORN_ERROR_SUCCESS, {}},
    {"nvs set default", [](VornClientType* c, std::uint8_t*) { return VornNvsSetDefault(c, kLongMs); },
     {0, 0x1A, 0xF1}, VORN_ERROR_SUCCESS, {}},
    {"test connection", [](VornClientType* c, std::uint8_t*) { return VornTestTargetConnection(c, kLongMs); },
     {0, 0x00, 0xFF}, VORN_ERROR_SUCCESS, {}},
    {"version", [](VornClientType* c, std::uint8_t* d) { return VornGetLumoVersion(c, kLongMs, reinterpret_cast<std::uint32_t*>(d)); },
     {0, 0xF1, 0xF0, 0x04, 0x03, 0x02, 0x01}, VORN_ERROR_SUCCESS, {0x04, 0x03, 0x02, 0x01}},
    {"version cut short",
     [](VornClientType* c, std::uint8_t* d) { return VornGetLumoVersion(c, kLongMs, reinterpret_cast<std::uint32_t*>(d)); },
     {0, 0xF1, 0xF0, 0x04, 0x03, 0x02}, VORN_ERROR_UNSPECIFIED, {}},
};

TEST_F(Confirms, HelpersCheckTheirConfirms) {
  for (const HelperConfirmRow& row : kHelperRows) {
    ScriptedTarget target(name, [&](const Bytes&) { return std::vector<Bytes>{WithPid(row.confirm)}; });
    ASSERT_TRUE(target.connected());
    // Aligned to 4 because the version rows pass this buffer as a std::uint32_t pointer.
    alignas(4) std::uint8_t data[8];
    std::memset(data, 0x5C, sizeof data);
    EXPECT_EQ(row.call(client->c, data), row.result) << row.legend;
    // For rows that leave the data untouched, only the first byte is checked.
    const Bytes expected = row.data.empty() ? Bytes{0x5C} : row.data;
    EXPECT_EQ(Bytes(data, data + expected.size()), expected) << row.legend;
  }
}

// Lays out the confirm in order: task 0, primitive F3 F0, then 44 33 22 11 for the first value and
// four zero bytes. Next come 66 55, AA 99 88 77 and EE DD CC BB for the other values, then 0x00,
// the announced text length, and finally the text.
Bytes BuildInfoConfirm(const std::string& text, std::uint8_t announced) {
  Bytes m = WithPid({0, 0xF3, 0xF0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x66, 0x55, 0xAA, 0x99, 0x88, 0x77, 0xEE,
                     0xDD, 0xCC, 0xBB, 0x00, announced});
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

// In the first row the text is 8 characters and the room is 4, so four are copied and len reports
// 8. The last row announces 5 characters but brings 2, so the call fails, the text stays '#', and
// len keeps the room it came in with.
TEST_F(Confirms, BuildInfoCopiesWhatFitsAndReportsTheFullLength) {
  struct Row {
    const char* legend;
    std::string text;
    std::uint8_t announced;
    // The value passed in as len: how many bytes of the text the helper may fill.
    std::uint8_t room;
    VornErrorType result;
    std::string copied;  // room bytes expected in Text
    // The value expected in len after the call.
    std::uint8_t length;
  } rows[] = {
      {"text longer than room", "ABCDEFGH", 8, 4, VORN_ERROR_SUCCESS, std::string("ABCD", 4), 8},
      {"text shorter: zero filled", "AB", 2, 4, VORN_ERROR_SUCCESS, std::string("AB\0\0", 4), 2},
      {"announced text missing", "AB", 5, 8, VORN_ERROR_UNSPECIFIED, std::string(8, '#'), 8},
  };
  for (const Row& row : rows) {
    ScriptedTarget target(name, [&](const Bytes&) { return std::vector<Bytes>{BuildInfoConfirm(row.text, row.announced)}; });
    ASSERT_TRUE(target.connected());
    std::uint32_t v1 = 0, v3 = 0, v4 = 0;
    std::uint16_t v2 = 0;
    std::uint8_t len = row.room;
    char text[16];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(VornGetSwBuildInfo(client->c, kLongMs, &v1, &v2, &v3, &v4, &len, text), row.result) << row.legend;
    EXPECT_EQ(std::string(text, row.room), row.copied) << row.legend;
    EXPECT_EQ(text[row.room], '#') << row.legend << ": nothing past the room";
    EXPECT_EQ(len, row.length) << row.legend;
    // The values are checked only on success; they are the little-endian fields of
    // BuildInfoConfirm.
    if (row.result == VORN_ERROR_SUCCESS) {
      EXPECT_EQ(v1, 0x11223344u);
      EXPECT_EQ(v2, 0x5566u);
      EXPECT_EQ(v3, 0x778899AAu);
      EXPECT_EQ(v4, 0xBBCCDDEEu);
    }
  }
}

// The target answers one request with four messages: a task-9 message with another primitive, a
// message only two bytes long, the confirm, and one more task-9 message.
TEST_F(Confirms, OtherPrimitivesDuringTheWaitAreDropped) {
  ScriptedTarget target(name, [](const Bytes&) {
    return std::vector<Bytes>{WithPid({9, 0x11, 0x50}), WithPid({9}), WithPid({0, 0xF1, 0xF0, 1, 2, 3, 4}),
                              WithPid({9, 0x22, 0x50})};
  });
  ASSERT_TRUE(target.connected());
  std::uint32_t version = 0;
  EXPECT_EQ(VornGetLumoVersion(client->c, kLongMs, &version), VORN_ERROR_SUCCESS);
  // 0x04030201 is the confirm's bytes 01 02 03 04 read low byte first.
  EXPECT_EQ(version, 0x04030201u);
  // What came after the confirm is still there for the caller.
  Bytes rest;
  ASSERT_TRUE(receivePacket(client->c, rest));
  // Dropping stops at the confirm, so the message left is the fourth one, not the first.
  EXPECT_EQ(rest, WithPid({9, 0x22, 0x50}));
}

TEST_F(Confirms, MissingConfirmTimesOutAndSendAndWaitAlwaysWaits) {
  // This target records requests but never answers them.
  ScriptedTarget silent(name, nullptr);
  ASSERT_TRUE(silent.connected());
  // After 50 ms with no confirm, the helper gives SERVER_TIMEOUT.
  EXPECT_EQ(VornTestTargetConnection(client->c, 50), VORN_ERROR_SERVER_TIMEOUT);
  auto tx = std::make_unique<VornLumoMessageType>();
  auto rx = std::make_unique<VornLumoMessageType>();
  // Only the client id and the primitive are set here, and 4 bytes go out.
  tx->ProgramId = kClientPid;
  tx->Message.Message = 0xF0F0;
  std::uint32_t rxSize = 0;
  // Timeout 0 still looks once and ends with 8, not with 0.
  EXPECT_EQ(VornSendPacketToServerAndWait(client->c, 0, tx.get(), 4, 0xF0F1, rx.get(), &rxSize),
            VORN_ERROR_SERVER_TIMEOUT);
  char out[32];
  // The text query with Timeout 0 times out in the same way.
  EXPECT_EQ(VornStrSendPacketQuery(client->c, 0, const_cast<char*>("00 FF00"), 0xFF00, out, sizeof out),
            VORN_ERROR_SERVER_TIMEOUT);
}

TEST_F(Confirms, SendAndWaitReturnsTheMessageIntoTheSameRecord) {
  // The answer carries primitive 0x5043 and one data byte, 0xAB.
  ScriptedTarget target(name, [](const Bytes&) { return std::vector<Bytes>{WithPid({3, 0x43, 0x50, 0xAB})}; });
  ASSERT_TRUE(target.connected());
  auto msg = std::make_unique<VornLumoMessageType>();
  const Bytes tx{kClientPid, 3, 0x42, 0x50, 0x00, 0x01};
  std::memcpy(msg.get(), tx.data(), tx.size());
  std::uint32_t size = 0;
  // The same record serves as request and reply, so the request must go out before the reply is
  // copied over it.
  EXPECT_EQ(VornSendPacketToServerAndWait(client->c, kLongMs, msg.get(), 6, 0x5043, msg.get(), &size),
            VORN_ERROR_SUCCESS);
  // The 5 bytes are the client id, task 3, the two primitive bytes, and 0xAB.
  EXPECT_EQ(size, 5u);
  const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
  EXPECT_EQ(Bytes(b, b + size), WithPid({3, 0x43, 0x50, 0xAB}));
  Bytes sent;
  ASSERT_TRUE(target.NextRequest(sent));
  EXPECT_EQ(sent, tx) << "sent unchanged";
}

// ---------------------------------------------------------------------------
// End to end against the simulated target.

using EndToEnd = ServerRig;

}  // namespace

namespace reqtest {

// Runs every helper and both text calls with a long timeout, checking each write by a later read.
// The process test calls it too, and it uses EXPECT so that every step runs even after a failure.
void ExerciseEveryHelper(VornClientType* c) {
  const std::uint32_t t = kLongMs;

  EXPECT_EQ(VornTestTargetConnection(c, t), VORN_ERROR_SUCCESS);
  std::uint32_t version = 0;
  EXPECT_EQ(VornGetLumoVersion(c, t, &version), VORN_ERROR_SUCCESS);
  // The version value the simulated target reports.
  EXPECT_EQ(version, 0x00020005u);
  std::uint32_t v1, v3, v4;
  std::uint16_t v2;
  std::uint8_t len = 32;
  char text[32];
  // len goes in as 32, the room in text, and comes back as the length of the text.
  EXPECT_EQ(VornGetSwBuildInfo(c, t, &v1, &v2, &v3, &v4, &len, text), VORN_ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, len), "pcsim target 1.0");
  EXPECT_EQ(v2, 0x5566);

  const std::uint8_t data[] = {1, 2, 3, 4, 5, 6, 7};
  std::uint8_t back[8] = {};
  EXPECT_EQ(VornMemoryWrite(c, t, 4, 0x2000, 7, data), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornMemoryRead(c, t, 4, 0x2000, 7, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back, data, 7));
  // Sets three bytes from 0x2002, so bytes 2 to 4 of the seven become 0xEE.
  EXPECT_EQ(VornMemorySet(c, t, 4, 0x2002, 3, 0xEE), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornMemoryRead(c, t, 4, 0x2000, 7, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 7), (Bytes{1, 2, 0xEE, 0xEE, 0xEE, 6, 7}));
  // After the default, all seven bytes read back as zero.
  EXPECT_EQ(VornMemorySetDefault(c, t, 4, 0x2000), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornMemoryRead(c, t, 4, 0x2000, 7, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 7), Bytes(7, 0));

  // The RAM write takes no timeout and waits for no confirm.
  EXPECT_EQ(VornRamWrite(c, 0x8000, 4, data), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornRamRead(c, t, 0x8000, 4, back), VORN_ERROR_SUCCESS) << "the write went ahead of the read";
  EXPECT_EQ(Bytes(back, back + 4), (Bytes{1, 2, 3, 4}));
  // Two bytes from 0x8001 become 0x77, which are bytes 1 and 2 of the four.
  EXPECT_EQ(VornRamSet(c, t, 0x8001, 2, 0x77), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornRamRead(c, t, 0x8000, 4, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 4), (Bytes{1, 0x77, 0x77, 4}));

  EXPECT_EQ(VornNvsWrite(c, t, 0x0100, 3, data), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornNvsRead(c, t, 0x0100, 3, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 3), (Bytes{1, 2, 3}));
  // After the NVS default, the bytes written before read back as zero.
  EXPECT_EQ(VornNvsSetDefault(c, t), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornNvsRead(c, t, 0x0100, 3, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(back, back + 3), Bytes(3, 0));

  char out[64];
  EXPECT_EQ(VornStrSendPacketQuery(c, t, const_cast<char*>("05 F0F0 00 00"), 0xF0F1, out, sizeof out),
            VORN_ERROR_SUCCESS);
  // The reply text repeats task 05 and shows the version 0x00020005 as 05 00 02 00, low byte
  // first.
  EXPECT_STREQ(out, "05 F0F1 05 00 02 00 ");
  // A RAM write given as text: primitive 0xF030, address 0x9000 in eight digits, length 01 and
  // data 5A. The read that follows checks that the byte landed.
  EXPECT_EQ(VornStrSendPacket(c, const_cast<char*>("00 F030 00009000 01 5A")), VORN_ERROR_SUCCESS);
  EXPECT_EQ(VornRamRead(c, t, 0x9000, 1, back), VORN_ERROR_SUCCESS);
  EXPECT_EQ(back[0], 0x5A);
}

}  // namespace reqtest

namespace {

TEST_F(EndToEnd, EveryHelperAgainstTheSimulatedTarget) {
  // Runs the shared helper sequence against the simulated target on a thread in this process.
  SimThread target(name);
  ASSERT_TRUE(target.connected());
  ExerciseEveryHelper(client->c);
}

// Four clients with ids 0x40 to 0x43, each used by only one thread, write and then read back 16
// bytes in area 1, 40 times each.
TEST_F(EndToEnd, HelpersOnSeveralThreadsAtOnce) {
  SimThread target(name);
  ASSERT_TRUE(target.connected());
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kThreads; ++i) {
    conns.push_back(std::make_unique<Conn>(name, static_cast<VornProgramIdType>(0x40 + i)));
    ASSERT_EQ(conns.back()->err, VORN_ERROR_SUCCESS);
  }
  // Failures are counted rather than expected inside the threads, and the count is checked once
  // all threads have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      VornClientType* c = conns[static_cast<std::size_t>(i)]->c;
      for (int r = 0; r < kRounds; ++r) {
        std::uint8_t data[16], back[16];
        // The pattern differs by thread, round and byte and wraps to 8 bits; for example, thread 1
        // round 2 starts at 31 + 14 = 45.
        for (int k = 0; k < 16; ++k) data[k] = static_cast<std::uint8_t>(i * 31 + r * 7 + k);
        // Each thread has its own 0x10000 block and uses 16 bytes of it per round, so thread 0
        // round 1 writes at 0x10010. A thread's 40 rounds cover 640 bytes, so the blocks never
        // overlap.
        const std::uint32_t address = 0x10000u * static_cast<std::uint32_t>(i + 1) + static_cast<std::uint32_t>(r) * 16;
        if (VornMemoryWrite(c, kLongMs, 1, address, 16, data) != VORN_ERROR_SUCCESS) ++failures;
        // A failed read and wrong data both count as a failure.
        if (VornMemoryRead(c, kLongMs, 1, address, 16, back) != VORN_ERROR_SUCCESS ||
            std::memcmp(data, back, 16) != 0)
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
