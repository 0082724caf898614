// The exports end to end: the real Quayhold in PC simulation and
// counter_target playing the instrument with state of its own.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ApiRig.h"
#include "CounterRig.h"

namespace apitest {
namespace {

// A fixture that starts the target from CounterRig and sets its updater version. It then installs
// the report handlers, makes one library instance named "sim" and reads its program id. TearDown
// deletes that instance before the rig goes down.
class SimulatorTest : public countertest::CounterRig {
 protected:
  void SetUp() override {
    CounterRig::SetUp();
    // Stops if the rig could not start the target, since every step below talks to it.
    if (HasFatalFailure()) return;
    // The updater's version as the library's own: Init asks it first.
    ASSERT_EQ(Target("set fwuver 272"), "ok");
    FreqCntIntf_InstallDefaultErrorHandler(Reports::Default);
    // Init must return 0 and write the new instance number into inst. Every test uses that number.
    ASSERT_EQ(FreqCntIntf_Init(&inst, "sim", name.c_str(), 0, 20000), 0);
    FreqCntIntf_InstallErrorHandler(inst, Reports::Instance);
    ASSERT_TRUE(FreqCntIntf_GetThisInstanceInfo(inst, &pid, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    // inst stays 0 when SetUp stopped before Init succeeded, so only an instance that was made
    // gets deleted.
    if (inst) {
      EXPECT_EQ(FreqCntIntf_DeleteInstance(inst, 0), 1);
    }
    CounterRig::TearDown();
  }

  std::uint8_t inst = 0;
  std::uint8_t pid = 0;
};

// Sixteen consecutive byte values from first. Data(0x61) gives 'a' to 'p', so reading back 4 bytes
// gives "abcd".
FreqCntUserdataType Data(std::uint8_t first) {
  FreqCntUserdataType d{};
  for (int i = 0; i < 16; ++i) d.Data[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

// Copies at most 8 characters, and the rest stay zero. "wrong" is sent as five letters and three
// zero bytes, and an 8-letter text has no terminator.
MervoPasswordType Password(const char* text) {
  MervoPasswordType p{};
  std::memcpy(p.Password, text, std::min<std::size_t>(std::strlen(text), 8));
  return p;
}

TEST_F(SimulatorTest, BlockingAndBufferCallsChangeAndReadTheInstrument) {
  const FreqCntGetGateTimeCfmType gate = FreqCntGetGateTime_Blocking(inst);
  EXPECT_EQ(gate.Primitive, FREQCNT_GET_GATE_TIME_CFM);
  EXPECT_EQ(gate.InstNo, inst);
  EXPECT_EQ(gate.ErrorCode, 0);
  EXPECT_EQ(gate.GateTime, FREQCNT_GATETIME_1S);
  EXPECT_EQ(FreqCntSetGateTime_Blocking(inst, FREQCNT_GATETIME_100MS).ErrorCode, 0);
  // The target prints the gate time as its number, and FREQCNT_GATETIME_100MS is 3 there.
  EXPECT_EQ(Target("get gatetime"), "3");
  FreqCntGetGateTimeCfmType gateBb{};
  FreqCntGetGateTime_BlockingBb(inst, &gateBb);
  EXPECT_EQ(gateBb.GateTime, FREQCNT_GATETIME_100MS);

  // The arguments are level, positive edge and auto. The target then reports -200 and a positive
  // edge of 0.
  EXPECT_EQ(FreqCntSetTriggerLevel_Blocking(inst, -200, 0, 0).ErrorCode, 0);
  EXPECT_EQ(Target("get triglvl"), "-200");
  EXPECT_EQ(Target("get posedge"), "0");
  const FreqCntGetTriggerLevelCfmType trig = FreqCntGetTriggerLevel_Blocking(inst);
  EXPECT_EQ(trig.TrigLvl, -200);
  EXPECT_EQ(trig.Auto, 0);

  EXPECT_EQ(FreqCntWriteUserdata_Blocking(inst, 0x40, 4, Data(0x61)).ErrorCode, 0);
  FreqCntReadUserdataCfmType user{};
  FreqCntReadUserdata_BlockingBb(inst, &user, 0x40, 4);
  EXPECT_EQ(user.ErrorCode, 0);
  EXPECT_EQ(user.ByteCount, 4);
  // The data field is not zero-terminated, so exactly ByteCount bytes are taken.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(user.Data), 4), "abcd");

  // A wrong password is refused with MERVO_ERR_AUTHENTICATION. The next line shows that "admin" is
  // accepted and the mode then reads back as admin.
  EXPECT_EQ(FreqCntSetAccessMode_Blocking(inst, MERVO_ACCESS_MODE_ADMIN, Password("wrong")).ErrorCode,
            MERVO_ERR_AUTHENTICATION);
  EXPECT_EQ(FreqCntSetAccessMode_Blocking(inst, MERVO_ACCESS_MODE_ADMIN, Password("admin")).ErrorCode, 0);
  EXPECT_EQ(FreqCntGetAccessMode_Blocking(inst).AccessMode, MERVO_ACCESS_MODE_ADMIN);

  const FreqCntGetFrequencyCfmType f = FreqCntGetFrequency_Blocking(inst, FREQCNT_MEASUREMODE_NORMAL);
  EXPECT_EQ(f.ErrorCode, 0);
  EXPECT_EQ(f.Result_Int, 1000);
  EXPECT_EQ(f.Result_Frac, 250000000u);

  const FreqCntGetFirmwareInfoCfmType fw = FreqCntGetFirmwareInfo_Blocking(inst);
  // Label is a fixed-size field. The string made with its full size is cut at its first zero by
  // c_str, so the comparison checks the text before any padding.
  EXPECT_STREQ(std::string(fw.Label, sizeof fw.Label).c_str(), "MERVO_FREQCNT_FIRMWARE_V0110");
  EXPECT_EQ(fw.LinkDate[0], 0x13);
  // Copied out first: the records are packed, and EXPECT_EQ binds a
  // reference, which a misaligned field may not have.
  const auto mainboard = FreqCntGetManufacturerInfo_Blocking(inst).MainboardSerial;
  const auto secondary = FreqCntGetSerialno_Blocking(inst).SecSerialNo;
  EXPECT_EQ(mainboard, 4711u);
  EXPECT_EQ(secondary, 200002u);

  // A request the instrument drops: the time-out record.
  FreqCntIntf_SetMaxWaitingTime(inst, 500);
  // The target drops the next request, so the call waits its 500 ms and gets the time-out record.
  ASSERT_EQ(Target("drop 1"), "ok");
  const FreqCntGetStatusCfmType st = FreqCntGetStatus_Blocking(inst);
  EXPECT_EQ(st.ErrorCode, MERVO_ERR_TIMEOUT);
  EXPECT_EQ(st.InstNo, pid);
  EXPECT_EQ(st.Status, 0);
  EXPECT_EQ(FreqCntGetStatus_Blocking(inst).Status, 1) << "the next one is answered";
  EXPECT_TRUE(Reports::Take().empty());
}

// Incremented on the library's mail thread and read by the test thread, hence atomic.
std::atomic<int> gIndications{0};
void OnIndication(std::uint8_t, const FreqCntMailType* mail, std::uint16_t) {
  // Counts only indications with the simulator's 1000, so other mails passing through the handler
  // cannot reach the count of 3.
  if (mail->FrequencyResultInd.Result_Int == 1000) ++gIndications;
}

TEST_F(SimulatorTest, FreeRunIndicationsReachTheHandlerUntilStopped) {
  gIndications = 0;
  ASSERT_EQ(Target("set rate 20"), "ok");
  // The handler is installed for frequency result indications only, before free-run starts, so no
  // early indication is missed.
  FreqCntIntf_InstallMailHandler(inst, OnIndication, FREQCNT_FREQUENCY_RESULT_IND);
  EXPECT_EQ(FreqCntGetFrequency_Blocking(inst, FREQCNT_MEASUREMODE_FREERUN).ErrorCode, 0);
  EXPECT_TRUE(qhtest::waitUntil([] { return gIndications >= 3; }));
  // Stopping free-run is a GetFrequency call with the STOP mode, and the target then reports
  // free-run off.
  EXPECT_EQ(FreqCntGetFrequency_Blocking(inst, FREQCNT_MEASUREMODE_FREERUN_STOP).ErrorCode, 0);
  EXPECT_EQ(Target("get freerun"), "0");
}

// Every mail that reaches the instance after a reset, by primitive.
std::mutex gAfterResetLock;
// Written by the mail handler's thread and read by the test, so both go through gAfterResetLock.
std::vector<std::uint16_t> gAfterReset;
void RecordPrimitive(std::uint8_t, const FreqCntMailType* mail, std::uint16_t) {
  std::lock_guard<std::mutex> g(gAfterResetLock);
  gAfterReset.push_back(mail->Header.Primitive);
}
// Returns a copy made under the lock, so the caller can compare it while the handler keeps
// appending.
std::vector<std::uint16_t> AfterReset() {
  std::lock_guard<std::mutex> g(gAfterResetLock);
  return gAfterReset;
}

// The reset's broadcast reaches the simulator too; it is no request and
// gets no answer (an "unsupported" answer would carry the number of the
// frequency indication).
TEST_F(SimulatorTest, ResetBroadcastIsTheOnlyMailOfAReset) {
  {
    std::lock_guard<std::mutex> g(gAfterResetLock);
    // Clears what any earlier test in the process left.
    gAfterReset.clear();
  }
  FreqCntIntf_InstallMailHandler(inst, RecordPrimitive, FREQCNT_ANY_PRIMITIVE);
  ASSERT_EQ(Target("reset"), "ok");
  // Waits until the reset's mail has arrived, so the GetStatus below is sent after it.
  ASSERT_TRUE(qhtest::waitUntil([] { return !AfterReset().empty(); }));
  // The simulator takes its mails in order: an answer to the broadcast
  // would come before this confirm.
  EXPECT_EQ(FreqCntGetStatus_Blocking(inst).ErrorCode, 0);
  FreqCntIntf_UninstallMailHandler(inst, RecordPrimitive);
  // Exactly the reset indication and the GetStatus confirm. Any answer the simulator gave to the
  // broadcast would appear between them.
  EXPECT_EQ(AfterReset(), (std::vector<std::uint16_t>{FREQCNT_RESET_IND, FREQCNT_GET_STATUS_CFM}));
}

TEST_F(SimulatorTest, CounterCliMeasuresAndSets) {
  // Runs the command-line tool against this test's target, with the target's name and -c0 put
  // before the given arguments. Error output is captured together with normal output. The lambda
  // returns the exit code and stores the text in out.
  const auto cli = [&](std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {COUNTER_CLI, "-n" + name, "-c0"});
    qhtest::ChildOptions o;
    o.captureErrors = true;
    qhtest::ChildProcess p(args, o);
    *out = p.readAll();
    return p.waitExit();
  };
  std::string out;
  EXPECT_EQ(cli({"-w20000", "frequency"}, &out), 0) << out;
  // Field lines in the tool's output start with a newline and 11 spaces, the same layout
  // DecoderTest's lines() builds from "|".
  EXPECT_NE(out.find("Result_Int: 1000\n           Result_Frac: 250000000"), std::string::npos) << out;
  EXPECT_EQ(cli({"-w20000", "set", "gatetime", "9"}, &out), 0) << out;
  EXPECT_EQ(Target("get gatetime"), "9");
  // Nothing answered (the tool's own version requests neither).
  ASSERT_EQ(Target("drop 100"), "ok");
  // With every request dropped and a 500 ms wait, the tool exits with 2 and says which request
  // went unanswered.
  EXPECT_EQ(cli({"-w500", "temperature"}, &out), 2) << out;
  EXPECT_NE(out.find("the instrument did not answer its version request"), std::string::npos) << out;
  EXPECT_NE(out.find("ErrorCode: MERVO_ERR_TIMEOUT"), std::string::npos) << out;
  // Lets the target answer again, so TearDown and later tests are not left with dropped requests.
  ASSERT_EQ(Target("drop 0"), "ok");
}

}  // namespace
}  // namespace apitest
