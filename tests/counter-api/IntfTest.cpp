// The interface management exports on a live instance: handlers, the mail
// queue, the log handler's texts, instance information, waiting time,
// configuration, the connection check, the test reports and what Init
// answers after its version check.
#include <atomic>
#include <chrono>
#include <cstring>

#include "ApiRig.h"

namespace apitest {
namespace {

using IntfTest = ApiRig;

// Calls of the test's mail handlers, counted per handler.
std::atomic<int> gCallsA{0}, gCallsB{0};
void HandlerA(std::uint8_t, const FreqCntMailType*, std::uint16_t) { ++gCallsA; }
void HandlerB(std::uint8_t, const FreqCntMailType*, std::uint16_t) { ++gCallsB; }

struct LogLine {
  unsigned Level;
  std::string Text;
  unsigned Color;
};
std::mutex gLogLock;
std::vector<LogLine> gLog;
void LogHandler(std::uint8_t, std::uint8_t level, const char* text, std::uint32_t color) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLog.push_back({level, text, color});
}
std::size_t LogSize() {
  std::lock_guard<std::mutex> g(gLogLock);
  return gLog.size();
}

// A frequency indication from the instrument to the library's connection.
Bytes Indication(std::uint8_t libPid, std::uint8_t n) {
  return {libPid, 0, 0x51, 0x72, libPid, 0, n, 0, 0, 0, 0, 0, 0, 0};
}

TEST_F(IntfTest, HandlersRunPerEntryAndUninstallRemovesOne) {
  gCallsA = gCallsB = 0;
  FreqCntIntf_InstallMailHandler(inst, HandlerA, FREQCNT_INIT_CFM);
  FreqCntIntf_InstallMailHandler(inst, HandlerA, FREQCNT_INIT_CFM);
  FreqCntIntf_InstallMailHandler(inst, HandlerB, FREQCNT_ANY_PRIMITIVE);
  SendFreqCntInitReq(inst);
  ASSERT_TRUE(qhtest::waitUntil([] { return gCallsA == 2 && gCallsB == 1; }));
  FreqCntIntf_UninstallMailHandler(inst, HandlerA);
  FreqCntIntf_UninstallMailHandler(inst, HandlerB);
  // A blocking call returns after the delivery of its confirm, handlers
  // included.
  EXPECT_EQ(FreqCntInit_Blocking(inst).ErrorCode, 0);
  EXPECT_EQ(gCallsA, 3);
  EXPECT_EQ(gCallsB, 1);
}

TEST_F(IntfTest, UnhandledMailsQueueInOrder) {
  FreqCntIntf_SetConfiguration(inst, FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
  EXPECT_EQ(FreqCntIntf_GetConfiguration(inst), FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(peer.Send(Indication(pid, n)));
  ASSERT_TRUE(qhtest::waitUntil([&] { return FreqCntIntf_GetQueuedMailCount(inst) == 3; }));
  const FreqCntMailType* oldest = FreqCntIntf_ReadQueuedMail(inst, 0);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->FrequencyResultInd.Primitive, FREQCNT_FREQUENCY_RESULT_IND);
  EXPECT_EQ(oldest->FrequencyResultInd.InstNo, inst);
  EXPECT_EQ(oldest->FrequencyResultInd.Result_Int, 1);
  EXPECT_EQ(FreqCntIntf_GetQueuedMailCount(inst), 3);
  EXPECT_EQ(FreqCntIntf_ReadQueuedMail(inst, 3), nullptr);
  FreqCntIntf_RemoveQueuedMail(inst, 5);
  EXPECT_EQ(FreqCntIntf_GetQueuedMailCount(inst), 3);
  FreqCntIntf_RemoveQueuedMail(inst, 0);
  ASSERT_NE(FreqCntIntf_ReadQueuedMail(inst, 0), nullptr);
  EXPECT_EQ(FreqCntIntf_ReadQueuedMail(inst, 0)->FrequencyResultInd.Result_Int, 2);
  FreqCntIntf_ClearMailQueue(inst);
  EXPECT_EQ(FreqCntIntf_GetQueuedMailCount(inst), 0);
}

TEST_F(IntfTest, LogHandlerGetsTheDecodersTextOfEachMailInAndOut) {
  {
    std::lock_guard<std::mutex> g(gLogLock);
    gLog.clear();
  }
  FreqCntIntf_InstallLogHandler(inst, LogHandler);
  FreqCntIntf_SetConfiguration(inst, FREQCNT_CFG_LOG_MAILS);
  peer.SetResponder([](const Bytes& m) {
    return std::vector<Bytes>{{m[0], m[1], 0x33, 0x72, m[4], MERVO_ERR_BUSY, 6}};
  });
  EXPECT_EQ(FreqCntGetGateTime_Blocking(inst).ErrorCode, MERVO_ERR_BUSY);
  ASSERT_TRUE(qhtest::waitUntil([] { return LogSize() == 2; }));
  std::lock_guard<std::mutex> g(gLogLock);
  EXPECT_EQ(gLog[0].Level, 3u);
  EXPECT_EQ(gLog[0].Text, "<- FREQCNT_GET_GATE_TIME_REQ");
  EXPECT_EQ(gLog[0].Color, 5u);
  EXPECT_EQ(gLog[1].Text, "-> FREQCNT_GET_GATE_TIME_CFM\n           ErrorCode: MERVO_ERR_BUSY");
  EXPECT_EQ(gLog[1].Color, 4u);
}

TEST_F(IntfTest, InstanceInformationAndEnumeration) {
  std::uint8_t second = 0;
  ASSERT_EQ(FreqCntIntf_Init(&second, "second", name.c_str(), 0, kWaitMs), 0);
  EXPECT_NE(second, inst);
  struct Info {
    std::uint8_t no = 0, pid = 0, srvPid = 0;
    char name[64] = {}, server[81] = {};
    std::uint32_t com = 99, baud = 0;
  };
  Info a, b, c;
  ASSERT_EQ(FreqCntIntf_GetInstanceInfo(1, &a.no, &a.pid, a.name, a.server, &a.com, &a.baud, &a.srvPid), 1);
  ASSERT_EQ(FreqCntIntf_GetInstanceInfo(0, &b.no, &b.pid, b.name, b.server, &b.com, &b.baud, &b.srvPid), 1);
  EXPECT_EQ(FreqCntIntf_GetInstanceInfo(0, &c.no, &c.pid, c.name, c.server, &c.com, &c.baud, &c.srvPid), 0);
  EXPECT_EQ(a.no, inst);
  EXPECT_STREQ(a.name, "rig");
  EXPECT_EQ(b.no, second);
  EXPECT_STREQ(b.name, "second");
  for (const Info* i : {&a, &b}) {
    EXPECT_STREQ(i->server, name.c_str());
    EXPECT_EQ(i->com, 0u);
    EXPECT_EQ(i->baud, 38400u);
    EXPECT_EQ(i->pid, i->srvPid);
  }
  EXPECT_NE(a.pid, b.pid) << "each instance has its own connection";
  EXPECT_EQ(c.no, 0) << "nothing written past the last";
  // Every output null: known instance 1, unknown 0, neither reported.
  EXPECT_EQ(FreqCntIntf_GetThisInstanceInfo(second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(FreqCntIntf_GetThisInstanceInfo(200, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(FreqCntIntf_DeleteInstance(second, 0), 1);
  EXPECT_TRUE(Reports::Take().empty());
}

TEST_F(IntfTest, SettingsConnectionCheckAndTestReports) {
  EXPECT_EQ(FreqCntIntf_SetMaxWaitingTime(inst, 500), kWaitMs);
  EXPECT_EQ(FreqCntIntf_SetMaxWaitingTime(inst, 700), 500u);
  FreqCntIntf_SetConfiguration(inst, 0x12);
  EXPECT_EQ(FreqCntIntf_GetConfiguration(inst), 0x12u);
  FreqCntIntf_SetDbgCfg(0xFFFFFFFF);
  EXPECT_EQ(FreqCntIntf_GetConfiguration(inst), 0x12u);
  EXPECT_EQ(FreqCntIntf_GetDllVersion(), 0x0110);
  EXPECT_EQ(FreqCntIntf_CheckConnection(inst, 20000), 1);
  EXPECT_EQ(FreqCntIntf_CheckConnection(inst, 5), 0) << "below one 10 ms round";

  FreqCntIntf_DbgMakeError(inst);
  FreqCntIntf_DbgMakeErrorDefault();
  EXPECT_EQ(FreqCntIntf_DeleteInstance(99, 1), 0);
  FreqCntIntf_ClearMailQueue(99);
  const auto r = Reports::Take();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].InstNo, inst);
  EXPECT_EQ(r[0].ErrNo, 0u);
  EXPECT_EQ(r[0].Function, "FreqCntIntf_DbgMakeError");
  EXPECT_EQ(r[0].Text, "Test of errorhandling!");
  EXPECT_EQ(r[1].InstNo, 0u);
  EXPECT_EQ(r[1].Function, "FreqCntIntf_DbgMakeErrorDefault");
  EXPECT_EQ(r[1].Text, "Test of default errorhandling!");
  EXPECT_EQ(r[2].Function, "CDllInstFactory::DeleteInst");
  EXPECT_EQ(r[3].Function, "CDllInstFactory::GetInst");
  for (const Report& e : {r[2], r[3]}) {
    EXPECT_EQ(e.ErrNo, 3u);
    EXPECT_EQ(e.Text, ": unknown instance number!");
  }
}

TEST_F(IntfTest, InitAnswersAfterItsVersionCheck) {
  struct Case {
    const char* legend;
    int updater;  // version answered to the firmware updater's request; -1: none
    int counter;  // version answered to the counter's own request; -1: none
    std::uint8_t result;
  };
  const Case cases[] = {
      {"same version", 0x0110, -1, MERVO_ERR_NO_ERROR},
      {"other firmware version", 0x0100, -1, MERVO_ERR_VERSION},
      {"debug firmware", 0, -1, MERVO_ERR_NO_ERROR},
      {"only the counter answers", -1, 0x0120, MERVO_ERR_VERSION},
      {"nobody answers", -1, -1, MERVO_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    peer.SetResponder([c](const Bytes& m) {
      const std::uint16_t prim = static_cast<std::uint16_t>(m[2] | m[3] << 8);
      const int v = prim == MERVO_FWU_GETVER_REQ ? c.updater : prim == FREQCNT_GET_VERSION_REQ ? c.counter : -1;
      if (v < 0) return std::vector<Bytes>{};
      Bytes cfm = PatternConfirm(m);
      cfm[6] = static_cast<std::uint8_t>(v), cfm[7] = static_cast<std::uint8_t>(v >> 8);
      return std::vector<Bytes>{cfm};
    });
    std::uint8_t n = 0;
    EXPECT_EQ(FreqCntIntf_Init(&n, "check", name.c_str(), 0, 400), c.result);
    EXPECT_NE(n, 0);
    EXPECT_EQ(FreqCntIntf_DeleteInstance(n, 0), 1);
  }
  EXPECT_TRUE(Reports::Take().empty());
}

// The receive thread may still hold the instance for a moment after a
// blocking call returned its confirm; the deletion waits for that. (Each
// instance keeps its server channel until the library unloads, and the
// server has 10: a few rounds only.)
TEST_F(IntfTest, DeletionRightAfterABlockingCallSucceeds) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::uint8_t n = 0;
    ASSERT_EQ(FreqCntIntf_Init(&n, "short", name.c_str(), 0, kWaitMs), 0);
    EXPECT_EQ(FreqCntInit_Blocking(n).ErrorCode, 0);
    EXPECT_EQ(FreqCntIntf_DeleteInstance(n, 0), 1);
  }
  EXPECT_TRUE(Reports::Take().empty());
}

// A mail handler that deletes its own instance: the delivery in progress
// is the handler's own, so the deletion answers "in use" at once; waiting
// for that delivery to end would hold the receive thread and ApiLock for
// the whole 2 s wait. Another thread's deletion still waits and succeeds.
std::atomic<int> gSelfDeleteResult{-1};
std::atomic<long long> gSelfDeleteMs{-1};
void DeletesItsOwnInstance(std::uint8_t instNo, const FreqCntMailType*, std::uint16_t) {
  const auto start = std::chrono::steady_clock::now();
  const int r = FreqCntIntf_DeleteInstance(instNo, 0);
  gSelfDeleteMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
  gSelfDeleteResult = r;
}

TEST_F(IntfTest, HandlerDeletingItsOwnInstanceIsAnsweredAtOnce) {
  gSelfDeleteResult = -1;
  FreqCntIntf_InstallMailHandler(inst, DeletesItsOwnInstance, FREQCNT_FREQUENCY_RESULT_IND);
  ASSERT_TRUE(peer.Send(Indication(pid, 1)));
  ASSERT_TRUE(qhtest::waitUntil([] { return gSelfDeleteResult != -1; }));
  EXPECT_EQ(gSelfDeleteResult, 0) << "in use by the delivery under way";
  EXPECT_LT(gSelfDeleteMs, 1000) << "the deletion waited for its own delivery";
  // The instance is kept and answers; from the test thread it goes.
  EXPECT_EQ(FreqCntIntf_CheckConnection(inst, 20000), 1);
  FreqCntIntf_UninstallMailHandler(inst, DeletesItsOwnInstance);
  EXPECT_EQ(FreqCntIntf_DeleteInstance(inst, 0), 1);
  inst = 0;
  EXPECT_TRUE(Reports::Take().empty());
}

TEST(DecodeExportTest, NamesAndTextsIntoTheCallersBuffer) {
  char text[400];
  EXPECT_EQ(FreqCntIntf_DecodePrimitive(0x7241, text), text);
  EXPECT_STREQ(text, "FREQCNT_GET_FREQUENCY_CFM");
  EXPECT_STREQ(FreqCntIntf_DecodePrimitive(0x1234, text), "unknown FreqCntPrimitiveType");
  EXPECT_STREQ(FreqCntIntf_DecodeErrorCode(6, text), "MERVO_ERR_AUTHENTICATION");
  FreqCntMailType mail{};
  mail.GetGateTimeCfm = {0x7233, 1, 2, 6};
  std::uint32_t color = 0;
  FreqCntIntf_DecodeMail(&mail, text, &color);
  EXPECT_STREQ(text, " FREQCNT_GET_GATE_TIME_CFM\n           ErrorCode: MERVO_ERR_BUSY");
  EXPECT_EQ(color, 4u);
  EXPECT_EQ(FreqCntIntf_DbgTestFuncCall16(0x1234), 0x1234);
}

}  // namespace
}  // namespace apitest
