// The request family on the wire and back: the bytes each request puts on
// the wire, the records the blocking and buffer forms return, the time-out
// record, an unknown instance and an instance deleted during a wait.
#include <cstring>
#include <future>

#include "ApiRig.h"

namespace apitest {
namespace {

constexpr int P = -1;  // the connection's program id, in the expected bytes

FreqCntUserdataType UserData() {
  FreqCntUserdataType d;
  // The 16 bytes are 0xA0 to 0xAF, all different, so a copy that is shifted, cut short or stops at
  // the count shows up as a wrong byte.
  for (int i = 0; i < 16; ++i) d.Data[i] = static_cast<std::uint8_t>(0xA0 + i);
  return d;
}

MervoPasswordType Password() {
  MervoPasswordType p;
  // Copies exactly 8 characters with no terminator, which fills the field, so the wire holds all
  // eight letters after the mode byte.
  std::memcpy(p.Password, "pass1234", 8);
  return p;
}

using RequestTest = ApiRig;

TEST_F(RequestTest, EachRequestPutsItsRecordOnTheWireWithTheProgramId) {
  struct Row {
    const char* legend;
    std::function<void(std::uint8_t)> send;
    std::vector<int> mail;
  };
  // Each row gives a label, the call to make, and the mail bytes that follow the two-byte header.
  // Multi-byte values go low byte first. For example, -200 is 0xFF38 in 16 bits, so it goes out as
  // 0x38 0xFF, and 0x12345678 goes out as 78 56 34 12.
  const Row rows[] = {
      {"SetConnectionMode", [](std::uint8_t i) { SendFreqCntSetConnectionModeReq(i, 3); }, {0x00, 0x72, P, 3}},
      {"GetConnectionMode", [](std::uint8_t i) { SendFreqCntGetConnectionModeReq(i); }, {0x02, 0x72, P}},
      {"SetImpedance", [](std::uint8_t i) { SendFreqCntSetImpedanceReq(i, 1); }, {0x04, 0x72, P, 1}},
      {"GetImpedance", [](std::uint8_t i) { SendFreqCntGetImpedanceReq(i); }, {0x06, 0x72, P}},
      {"SetDcCoupling", [](std::uint8_t i) { SendFreqCntSetDcCouplingReq(i, 1); }, {0x08, 0x72, P, 1}},
      {"GetDcCoupling", [](std::uint8_t i) { SendFreqCntGetDcCouplingReq(i); }, {0x0A, 0x72, P}},
      {"Init", [](std::uint8_t i) { SendFreqCntInitReq(i); }, {0x18, 0x72, P}},
      {"GetStatus", [](std::uint8_t i) { SendFreqCntGetStatusReq(i); }, {0x22, 0x72, P}},
      {"GetVersion", [](std::uint8_t i) { SendFreqCntGetVersionReq(i); }, {0x24, 0x72, P}},
      {"GetFirmwareInfo", [](std::uint8_t i) { SendFreqCntGetFirmwareInfoReq(i); }, {0x26, 0x72, P}},
      {"SetGateTime", [](std::uint8_t i) { SendFreqCntSetGateTimeReq(i, 6); }, {0x30, 0x72, P, 6}},
      {"GetGateTime", [](std::uint8_t i) { SendFreqCntGetGateTimeReq(i); }, {0x32, 0x72, P}},
      {"SetTriggerLevel", [](std::uint8_t i) { SendFreqCntSetTriggerLevelReq(i, -200, 1, 0); },
       {0x34, 0x72, P, 0x38, 0xFF, 1, 0}},
      {"GetTriggerLevel", [](std::uint8_t i) { SendFreqCntGetTriggerLevelReq(i); }, {0x36, 0x72, P}},
      {"GetFrequency", [](std::uint8_t i) { SendFreqCntGetFrequencyReq(i, 2); }, {0x40, 0x72, P, 2}},
      {"GetManufacturerInfo", [](std::uint8_t i) { SendFreqCntGetManufacturerInfoReq(i); }, {0x64, 0x72, P}},
      {"WriteUserdata: all 16 bytes whatever the count",
       [](std::uint8_t i) { SendFreqCntWriteUserdataReq(i, 0x1234, 3, UserData()); },
       {0x70, 0x72, P, 0x34, 0x12, 3, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
        0xAD, 0xAE, 0xAF}},
      {"ReadUserdata", [](std::uint8_t i) { SendFreqCntReadUserdataReq(i, 0x0102, 16); },
       {0x72, 0x72, P, 0x02, 0x01, 16}},
      {"SetAccessMode", [](std::uint8_t i) { SendFreqCntSetAccessModeReq(i, 1, Password()); },
       {0x80, 0x72, P, 1, 'p', 'a', 's', 's', '1', '2', '3', '4'}},
      {"GetAccessMode", [](std::uint8_t i) { SendFreqCntGetAccessModeReq(i); }, {0x82, 0x72, P}},
      {"SetSerialno", [](std::uint8_t i) { SendFreqCntSetSerialnoReq(i, 1, 0x12345678); },
       {0x84, 0x72, P, 1, 0x78, 0x56, 0x34, 0x12}},
      {"GetSerialno", [](std::uint8_t i) { SendFreqCntGetSerialnoReq(i); }, {0x86, 0x72, P}},
      {"SetNvsDefault", [](std::uint8_t i) { SendFreqCntSetNvsDefaultReq(i, 1); }, {0x88, 0x72, P, 1}},
      {"GetTemperature", [](std::uint8_t i) { SendFreqCntGetTemperatureReq(i); }, {0x90, 0x72, P}},
      {"GetInfo", [](std::uint8_t i) { SendFreqCntGetInfoReq(i, 1); }, {0x92, 0x72, P, 1}},
      {"SetSysclk", [](std::uint8_t i) { SendFreqCntSetSysclkReq(i); }, {0x94, 0x72, P}},
      {"GetSysclk", [](std::uint8_t i) { SendFreqCntGetSysclkReq(i); }, {0x96, 0x72, P}},
      {"SetReferenceOffset", [](std::uint8_t i) { SendFreqCntSetReferenceOffsetReq(i, 0xBEEF); },
       {0x98, 0x72, P, 0xEF, 0xBE}},
      {"GetReferenceOffset", [](std::uint8_t i) { SendFreqCntGetReferenceOffsetReq(i); }, {0x9A, 0x72, P}},
  };
  // Guards the table's size, so a row that is lost or merged fails here rather than just testing
  // less.
  ASSERT_EQ(std::size(rows), 29u);
  // If pid equalled inst, a request carrying the instance number where the program id belongs
  // would still match the expected bytes.
  ASSERT_NE(pid, inst) << "the program id must differ from the instance number to tell them apart";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    r.send(inst);
    Bytes want{pid, 0x00};  // program id, task id 0
    // Builds the full expected message: pid and task id 0, then the row's bytes with every P
    // replaced by the pid.
    for (const int b : r.mail) want.push_back(b == P ? pid : static_cast<std::uint8_t>(b));
    Bytes got;
    // Each send must leave exactly one message at the peer. A missing one stops the test here,
    // before later rows read the wrong message.
    ASSERT_TRUE(peer.Next(got));
    EXPECT_EQ(got, want);
  }
}

// The record's bytes, as the caller sees them.
template <class T>
Bytes BytesOf(const T& record) {
  // Takes exactly sizeof record bytes as they lie in memory, so every field, and any bytes between
  // fields, takes part in the comparison.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(b, b + sizeof record);
}

// A buffer form's output: the record's bytes, and that it wrote no byte
// past the record.
template <class Cfm, class F>
Bytes BufferForm(F call) {
  std::uint8_t area[sizeof(Cfm) + 8];
  std::memset(area, 0xEE, sizeof area);
  call(reinterpret_cast<Cfm*>(area));
  for (std::size_t i = sizeof(Cfm); i < sizeof area; ++i) EXPECT_EQ(area[i], 0xEE) << "written past the record";
  return Bytes(area, area + sizeof(Cfm));
}

// Builds a Row from one operation name. The name is turned into a string for the trace, the plain
// form is called as FreqCnt<Op>_Blocking(i, args), and the buffer form as
// FreqCnt<Op>_BlockingBb(i, out, args). __VA_OPT__ adds the comma only when there are arguments,
// so BLOCKING_ROW(SetGateTime, 3) calls _Blocking(i, 3) and _BlockingBb(i, out, 3).
#define BLOCKING_ROW(Op, ...)                                                                               \
  Row {                                                                                                     \
    #Op, [](std::uint8_t i) { return BytesOf(FreqCnt##Op##_Blocking(i __VA_OPT__(, ) __VA_ARGS__)); },      \
        [](std::uint8_t i) {                                                                                \
          return BufferForm<FreqCnt##Op##CfmType>(                                                          \
              [&](FreqCnt##Op##CfmType* out) { FreqCnt##Op##_BlockingBb(i, out __VA_OPT__(, ) __VA_ARGS__); }); \
        }                                                                                                   \
  }

TEST_F(RequestTest, BlockingAndBufferFormsReturnExactlyTheConfirmRecord) {
  struct Row {
    const char* op;
    std::function<Bytes(std::uint8_t)> blocking;
    std::function<Bytes(std::uint8_t)> buffer;  // empty: the operation has none
  };
  const Row rows[] = {
      BLOCKING_ROW(SetConnectionMode, 1),
      BLOCKING_ROW(GetConnectionMode),
      BLOCKING_ROW(SetImpedance, 0),
      BLOCKING_ROW(GetImpedance),
      BLOCKING_ROW(SetDcCoupling, 0),
      BLOCKING_ROW(GetDcCoupling),
      BLOCKING_ROW(Init),
      BLOCKING_ROW(GetStatus),
      BLOCKING_ROW(GetVersion),
      BLOCKING_ROW(GetFirmwareInfo),
      BLOCKING_ROW(SetGateTime, 3),
      BLOCKING_ROW(GetGateTime),
      BLOCKING_ROW(SetTriggerLevel, 100, 0, 1),
      BLOCKING_ROW(GetTriggerLevel),
      BLOCKING_ROW(GetFrequency, 0),
      {"GetManufacturerInfo", [](std::uint8_t i) { return BytesOf(FreqCntGetManufacturerInfo_Blocking(i)); }, {}},
      BLOCKING_ROW(WriteUserdata, 0, 16, UserData()),
      BLOCKING_ROW(ReadUserdata, 0, 4),
      BLOCKING_ROW(SetAccessMode, 0, Password()),
      BLOCKING_ROW(GetAccessMode),
      BLOCKING_ROW(SetSerialno, 0, 7),
      BLOCKING_ROW(GetSerialno),
      BLOCKING_ROW(SetNvsDefault, 0),
      BLOCKING_ROW(GetTemperature),
      BLOCKING_ROW(GetInfo, 0),
      BLOCKING_ROW(SetSysclk),
      BLOCKING_ROW(GetSysclk),
      BLOCKING_ROW(SetReferenceOffset, 5),
      BLOCKING_ROW(GetReferenceOffset),
  };
  ASSERT_EQ(std::size(rows), 29u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    const Bytes got = r.blocking(inst);
    Bytes request;
    ASSERT_TRUE(peer.Next(request));
    // What the peer answered, with the instance number where the program
    // id travelled.
    Bytes want = PatternConfirm(request);
    ASSERT_FALSE(want.empty());
    // Drops the program id and task id that come before the record on the wire, so want starts at
    // the primitive just as the returned record does.
    want.erase(want.begin(), want.begin() + 2);
    // The confirm carried the program id at offset 2, but the blocking forms return the instance
    // number there.
    want[2] = inst;
    EXPECT_EQ(got, want);
    if (r.buffer) {
      EXPECT_EQ(r.buffer(inst), want);
      // The buffer form sent a second request. Taking it here keeps the next row's Next from
      // reading this row's request.
      ASSERT_TRUE(peer.Next(request));
    }
  }
  // None of the 29 operations, in either form, may raise an error report.
  EXPECT_TRUE(Reports::Take().empty());
}

// BreakOnTimeout (0x08) without a debugger attached: the process lives on.
TEST_F(RequestTest, NoConfirmGivesTheTimeOutRecordAndWithTimeoutIsErrorOneReport) {
  // The responder answers nothing, so every request in this test waits out its full time.
  peer.SetResponder([](const Bytes&) { return std::vector<Bytes>{}; });
  // Keeps each of the three unanswered calls short, and checks what the call returns against the
  // rig's kWaitMs.
  EXPECT_EQ(FreqCntIntf_SetMaxWaitingTime(inst, 300), kWaitMs);
  for (const FreqCntConfigType cfg : {0u, 0x08u, 0x10u}) {
    SCOPED_TRACE(cfg);
    FreqCntIntf_SetConfiguration(inst, cfg);
    const FreqCntGetFrequencyCfmType cfm = FreqCntGetFrequency_Blocking(inst, 0);
    Bytes want(sizeof cfm, 0);
    // The time-out record is all zeros except four bytes: the GetFrequency confirm primitive
    // (request 0x40 plus one, then 0x72), the program id rather than the instance number at offset
    // 2, and MERVO_ERR_TIMEOUT.
    want[0] = 0x41, want[1] = 0x72, want[2] = pid, want[3] = MERVO_ERR_TIMEOUT;
    EXPECT_EQ(BytesOf(cfm), want);
    const auto reports = Reports::Take();
    if (cfg != 0x10) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].InstNo, inst);
      EXPECT_EQ(reports[0].ErrNo, 3u);
      EXPECT_EQ(reports[0].Function, "CDllInst::WaitForIncomingMail");
      EXPECT_EQ(reports[0].Text, "Timeout while waiting!");
    }
  }
}

TEST_F(RequestTest, AnUnknownInstanceIsReportedOnceAndSendsNothing) {
  // For instance 99, Init gives a 4-byte record: the Init confirm 0x19 (request 0x18 plus one),
  // then 99 at offset 2, then the time-out code.
  const FreqCntInitCfmType cfm = FreqCntInit_Blocking(99);
  EXPECT_EQ(BytesOf(cfm), (Bytes{0x19, 0x72, 99, MERVO_ERR_TIMEOUT}));
  FreqCntGetFrequencyCfmType out;
  // Pre-filling with 0xEE shows that the buffer form does write the primitive and error code even
  // though the instance does not exist.
  std::memset(&out, 0xEE, sizeof out);
  FreqCntGetFrequency_BlockingBb(99, &out, 0);
  EXPECT_EQ(out.Primitive, 0x7241);
  EXPECT_EQ(out.ErrorCode, MERVO_ERR_TIMEOUT);
  SendFreqCntGetStatusReq(99);
  const auto reports = Reports::Take();
  // The blocking call, the buffer call and the plain send each report once. The reports carry the
  // same number, function and text.
  ASSERT_EQ(reports.size(), 3u) << "one report per call";
  for (const Report& r : reports) {
    EXPECT_EQ(r.ErrNo, 3u);
    EXPECT_EQ(r.Function, "CDllInstFactory::GetInst");
    EXPECT_EQ(r.Text, ": unknown instance number!");
  }
  // The first message the instrument sees is the next good one.
  SendFreqCntGetSysclkReq(inst);
  Bytes got;
  ASSERT_TRUE(peer.Next(got));
  // This matches the GetSysclk row of the first test exactly. So none of the three calls on
  // instance 99 put anything on the wire ahead of it.
  EXPECT_EQ(got, (Bytes{pid, 0, 0x96, 0x72, pid}));
}

TEST_F(RequestTest, DeletingTheInstanceDuringAWaitEndsInTheTimeOutRecord) {
  // With no answers and a 1500 ms wait, the blocking call is still waiting when the deletion
  // comes.
  peer.SetResponder([](const Bytes&) { return std::vector<Bytes>{}; });
  FreqCntIntf_SetMaxWaitingTime(inst, 1500);
  // Runs the blocking call on its own thread, so this thread is free to delete the instance while
  // that call waits.
  auto waiting = std::async(std::launch::async, [this] { return FreqCntGetStatus_Blocking(inst); });
  Bytes request;
  ASSERT_TRUE(peer.Next(request));  // the call is in its wait now
  // The deletion waits for the blocking call, which holds the API lock.
  EXPECT_EQ(FreqCntIntf_DeleteInstance(inst, 0), 1);
  const FreqCntGetStatusCfmType cfm = waiting.get();
  // The waiting call ends with the 6-byte GetStatus time-out record, status zero, and the program
  // id at offset 2.
  EXPECT_EQ(BytesOf(cfm), (Bytes{0x23, 0x72, pid, MERVO_ERR_TIMEOUT, 0, 0}));
  // A return of 0 shows the instance is gone. Compare SimulatorTest's SetUp, which expects a true
  // return for a live instance.
  EXPECT_EQ(FreqCntIntf_GetThisInstanceInfo(inst, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Ending a wait by deletion raises no error report.
  EXPECT_TRUE(Reports::Take().empty());
}

}  // namespace
}  // namespace apitest
