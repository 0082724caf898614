// The core's classes without a port server: reference counting, the mail
// object, and an instance's receive path, queue, wait slot, logs and error
// reports, fed directly with mails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "Base.h"
#include "Deadline.h"
#include "DllCore.h"
#include "DllInst.h"
#include "Mail.h"

namespace {

// Counts its own deletions.
struct Counted : CBase {
  // deleted_ points to a counter owned by the test, so that counter must outlive every Counted it
  // is given to.
  explicit Counted(std::atomic<int>* deleted) : CBase("Counted", "c"), deleted_(deleted) {}
  // The destructor increments the counter, so a test sees a leak as 0 deletions and a double
  // delete as 2.
  ~Counted() { deleted_->fetch_add(1); }
  std::atomic<int>* deleted_;
};

// Null CPtr objects copy and assign without touching any object, and a new object starts at count
// 0 until a CPtr takes it.
TEST(RefCount, PointerRulesKeepOneObjectAliveExactlyAsLongAsHeld) {
  std::atomic<int> deleted{0};
  {
    CPtr<Counted> none;
    CPtr<Counted> copy = none;
    copy = none;
    EXPECT_TRUE(copy.IsNull());
  }
  // The raw pointer is kept only to read the count. The test never deletes it, so the single
  // deletion must come from the last CPtr leaving scope.
  auto* raw = new Counted(&deleted);
  EXPECT_EQ(raw->GetRefCount(), 0u);
  {
    CPtr<Counted> a(raw);
    EXPECT_EQ(raw->GetRefCount(), 1u);
    a = a;  // self-assignment keeps it
    EXPECT_EQ(raw->GetRefCount(), 1u);
    // Copying into the list adds a second holder, so the count is 2 here. Both holders drop at the
    // closing brace, which should give exactly one deletion.
    std::list<CPtr<Counted>> holder{a};
    EXPECT_EQ(raw->GetRefCount(), 2u);
  }
  EXPECT_EQ(deleted.load(), 1);
}

// Repeating 200 times gives the race between the two final releases many chances to show.
TEST(RefCount, TwoThreadsDroppingTheLastTwoReferencesDeleteOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> deleted{0};
    // Both CPtr objects live on the heap, so each thread can drop one of the two references with
    // delete.
    auto* a = new CPtr<Counted>(new Counted(&deleted));
    auto* b = new CPtr<Counted>(*a);
    // The busy-wait flag releases both threads together, so the two deletes overlap as closely as
    // possible.
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) {
      }
      delete a;
    });
    std::thread t2([&] {
      while (!go) {
      }
      delete b;
    });
    go = true;
    t1.join();
    t2.join();
    ASSERT_EQ(deleted.load(), 1) << "round " << round;
  }
}

TEST(RefCount, GuardReleasedWithUnlockLeavesTheSectionOnce) {
  CCriticalSection cs;
  {
    // Unlock releases early, and the destructor must then skip its own release.
    LockGuard g(&cs);
    g.Unlock();
  }
  // Had the destructor left it a second time, the recursive mutex's count
  // would be broken and another thread could not take it.
  std::thread t([&] {
    LockGuard g(&cs);
  });
  t.join();
}

// A mail built from a size alone is all zeros. One built from bytes copies them and pads to
// capacity, and input longer than capacity is cut.
TEST(MailObject, CopiesZeroFillAndCutToCapacity) {
  CPtr<CFreqCntMail> zero(new CFreqCntMail(4, 0));
  EXPECT_EQ(zero->GetLength(), 4);
  EXPECT_EQ(zero->IsIncoming(), 0u);
  EXPECT_EQ(zero->GetTypeName(), "CMail");
  EXPECT_EQ(zero->GetName(), "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zero->GetData()[i], 0);

  std::uint8_t cfm[20];
  // Filling with 1 to 20 makes every copied byte nonzero, so zeros after index 20 can only come
  // from padding.
  for (int i = 0; i < 20; ++i) cfm[i] = static_cast<std::uint8_t>(i + 1);
  cfm[0] = 0x41;
  cfm[1] = 0x72;
  CPtr<CFreqCntMail> copy(new CFreqCntMail(cfm, 20, FREQCNT_MAIL_SIZE, 1));
  EXPECT_EQ(copy->GetLength(), 20);
  // The primitive is the first two bytes, low byte first: 0x41 then 0x72 gives 0x7241.
  EXPECT_EQ(copy->GetPrimitive(), 0x7241);
  for (int i = 20; i < FREQCNT_MAIL_SIZE; ++i) EXPECT_EQ(copy->GetData()[i], 0) << i;

  // A mail longer than any record keeps its first 73 bytes.
  std::vector<std::uint8_t> big(100, 0xAB);
  // 100 bytes are offered, but the length is capped at the capacity FREQCNT_MAIL_SIZE.
  CPtr<CFreqCntMail> cut(new CFreqCntMail(big.data(), 100, FREQCNT_MAIL_SIZE, 1));
  EXPECT_EQ(cut->GetLength(), FREQCNT_MAIL_SIZE);
}

// --- an instance without a connection ---

struct Seen {
  std::uint8_t inst;
  std::uint16_t primitive;
  // handler is 1 for HandlerA and 2 for HandlerB, so the order of calls can be checked.
  int handler;
};
// These are globals because the handlers are plain functions with no context argument, and SetUp
// clears them before each test.
std::vector<Seen> gSeen;
void HandlerA(std::uint8_t inst, const FreqCntMailType* m, std::uint16_t) { gSeen.push_back({inst, m->Header.Primitive, 1}); }
void HandlerB(std::uint8_t inst, const FreqCntMailType* m, std::uint16_t) { gSeen.push_back({inst, m->Header.Primitive, 2}); }

std::vector<std::string> gLogs;
void LogHandler(std::uint8_t, std::uint8_t level, const char* text, std::uint32_t) {
  // Each entry is stored as "level:text", so one string comparison checks both level and message.
  gLogs.push_back(std::to_string(level) + ":" + text);
}

struct InstError {
  unsigned errNo;
  std::string function, text;
};
std::vector<InstError> gErrors;
void ErrorHandler(std::uint8_t, std::uint8_t errNo, const char*, const char* function, const char*, std::uint32_t,
                  const char* text) {
  // Only the error number, function and text are kept, and the other arguments are ignored.
  gErrors.push_back({errNo, function, text});
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    gLogs.clear();
    gErrors.clear();
  }
  // The mail is the primitive's low byte, its high byte, then the byte 7, followed by rest. It
  // goes straight into OnMailReceived with no port server involved.
  void Receive(std::uint16_t primitive, std::vector<std::uint8_t> rest = {}) {
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(primitive), static_cast<std::uint8_t>(primitive >> 8), 7};
    m.insert(m.end(), rest.begin(), rest.end());
    inst->OnMailReceived(m.data(), static_cast<std::uint16_t>(m.size()), 0);
  }
  // Instance 7 gets a null port-server pointer, and each test gets a fresh instance.
  CPtr<CDllInst> inst{new CDllInst(7, CPtr<CPortSrvInst>())};
};

TEST_F(Instance, HandlersRunInInstallationOrderAndUninstallTakesTheFirst) {
  inst->InstallMailHandler(HandlerA, FREQCNT_ANY_PRIMITIVE);
  inst->InstallMailHandler(HandlerB, FREQCNT_GET_STATUS_CFM);
  inst->InstallMailHandler(HandlerA, FREQCNT_GET_STATUS_CFM);
  // GET_STATUS_CFM matches all three entries in order: A via ANY, then B, then A, giving handlers
  // 1, 2, 1. INIT_CFM matches only the ANY entry, giving the fourth record.
  Receive(FREQCNT_GET_STATUS_CFM, {0, 1, 0});
  Receive(FREQCNT_INIT_CFM, {0});
  ASSERT_EQ(gSeen.size(), 4u);
  EXPECT_EQ(gSeen[0].handler, 1);
  EXPECT_EQ(gSeen[1].handler, 2);
  EXPECT_EQ(gSeen[2].handler, 1);
  EXPECT_EQ(gSeen[3].primitive, FREQCNT_INIT_CFM);
  EXPECT_EQ(gSeen[0].inst, 7);

  gSeen.clear();
  inst->UninstallMailHandler(HandlerA);  // the ANY entry, the first of the two
  // Now INIT_CFM matches nothing, while GET_STATUS_CFM still reaches B and the second A.
  Receive(FREQCNT_INIT_CFM, {0});
  EXPECT_TRUE(gSeen.empty());
  Receive(FREQCNT_GET_STATUS_CFM, {0, 1, 0});
  EXPECT_EQ(gSeen.size(), 2u);
}

TEST_F(Instance, UnhandledMailsQueueOnlyWhenConfigured) {
  // Without the queue flag an unhandled mail is dropped.
  Receive(FREQCNT_RESET_IND);
  EXPECT_EQ(inst->GetQueuedMailCount(), 0);
  inst->SetConfiguration(FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
  Receive(FREQCNT_RESET_IND);
  Receive(FREQCNT_INIT_CFM, {0});
  Receive(FREQCNT_GET_TEMPERATURE_CFM, {0, 22});
  ASSERT_EQ(inst->GetQueuedMailCount(), 3);
  // ReadQueuedMail only peeks, so the count stays 3.
  EXPECT_EQ(inst->ReadQueuedMail(0)->GetPrimitive(), FREQCNT_RESET_IND);
  EXPECT_EQ(inst->GetQueuedMailCount(), 3);
  // Index 3 is one past the end and yields null.
  EXPECT_TRUE(inst->ReadQueuedMail(3).IsNull());
  // An out-of-range index is ignored.
  inst->RemoveQueuedMail(5);
  EXPECT_EQ(inst->GetQueuedMailCount(), 3);
  // Removing index 0 shifts the rest up, so INIT_CFM becomes first.
  inst->RemoveQueuedMail(0);
  EXPECT_EQ(inst->ReadQueuedMail(0)->GetPrimitive(), FREQCNT_INIT_CFM);
  inst->ClearMailQueue();
  EXPECT_EQ(inst->GetQueuedMailCount(), 0);
  // A mail a handler took is not queued.
  inst->InstallMailHandler(HandlerA, FREQCNT_RESET_IND);
  Receive(FREQCNT_RESET_IND);
  EXPECT_EQ(inst->GetQueuedMailCount(), 0);
}

TEST_F(Instance, TimedOutWaitGivesTheTimeOutConfirm) {
  // BreakOnTimeout stops only in a debugger: without one the run goes on.
  inst->SetConfiguration(FREQCNT_CFG_TIMEOUT_IS_ERROR | FREQCNT_CFG_QUEUE_UNHANDLED_MAILS |
                         FREQCNT_CFG_BREAK_ON_TIMEOUT);
  inst->InstallErrorHandler(ErrorHandler);
  // SetMaxWaitingTime returns the previous value: 0 at first, then the 50 just set.
  EXPECT_EQ(inst->SetMaxWaitingTime(50), 0u);
  EXPECT_EQ(inst->SetMaxWaitingTime(50), 50u);
  inst->SetExpectedPrimitive(FREQCNT_GET_FREQUENCY_CFM);
  // While a primitive is expected, other mails take the normal path, which here is the queue.
  Receive(FREQCNT_GET_STATUS_CFM, {0, 1, 0});  // another confirm does not end the wait
  EXPECT_FALSE(inst->WaitForIncomingMail());
  // After a time-out the slot holds a 4-byte confirm instead of nothing, so the caller always gets
  // a mail.
  CPtr<CFreqCntMail> m = inst->TakeRxMail();
  ASSERT_EQ(m->GetLength(), 4);
  const std::uint8_t head[4] = {0x41, 0x72, 0 /* no connection: program id 0 */, MERVO_ERR_TIMEOUT};
  EXPECT_EQ(0, std::memcmp(m->GetData(), head, 4));
  for (int i = 4; i < FREQCNT_MAIL_SIZE; ++i) ASSERT_EQ(m->GetData()[i], 0) << i;
  // TIMEOUT_IS_ERROR also reports the time-out once to the error handler, with number 3.
  ASSERT_EQ(gErrors.size(), 1u);
  EXPECT_EQ(gErrors[0].errNo, 3u);
  EXPECT_EQ(gErrors[0].function, "CDllInst::WaitForIncomingMail");
  EXPECT_EQ(gErrors[0].text, "Timeout while waiting!");
  // After the slot is cleared a late confirm goes to the queue.
  Receive(FREQCNT_GET_FREQUENCY_CFM, std::vector<std::uint8_t>(17, 0));
  // The queue now holds the early STATUS_CFM and this late confirm.
  EXPECT_EQ(inst->GetQueuedMailCount(), 2);
}

TEST_F(Instance, ConfirmStoredAsTheWaitRunsOutIsKept) {
  inst->InstallErrorHandler(ErrorHandler);
  inst->SetConfiguration(FREQCNT_CFG_TIMEOUT_IS_ERROR);
  inst->SetExpectedPrimitive(FREQCNT_GET_TEMPERATURE_CFM);
  Receive(FREQCNT_GET_TEMPERATURE_CFM, {0, 21});
  // The event's wait reported a time-out, but the confirm is in the slot.
  EXPECT_TRUE(inst->SettleWait(plat::WaitResult::Timeout));
  CPtr<CFreqCntMail> m = inst->TakeRxMail();
  // The length is 5: the three header bytes from Receive plus the two rest bytes.
  ASSERT_EQ(m->GetLength(), 5);
  EXPECT_EQ(m->GetData()[4], 21);
  EXPECT_TRUE(gErrors.empty());
}

TEST_F(Instance, FailedWaitIsReportedAndGivesTheTimeOutConfirm) {
  inst->InstallErrorHandler(ErrorHandler);
  inst->SetExpectedPrimitive(FREQCNT_GET_TEMPERATURE_CFM);
  // A failed wait is reported, with number 0, even though no configuration flag is set. The caller
  // still gets the time-out confirm.
  EXPECT_FALSE(inst->SettleWait(plat::WaitResult::Failed));
  CPtr<CFreqCntMail> m = inst->TakeRxMail();
  ASSERT_EQ(m->GetLength(), 4);
  EXPECT_EQ(m->GetData()[3], MERVO_ERR_TIMEOUT);
  ASSERT_EQ(gErrors.size(), 1u);
  EXPECT_EQ(gErrors[0].errNo, 0u);
  EXPECT_EQ(gErrors[0].text, "windows error: WAIT_FAILED while waiting");
}

TEST_F(Instance, LogsFollowTheConfigurationAndCutLongTexts) {
  inst->InstallLogHandler(LogHandler);
  Receive(FREQCNT_INIT_CFM, {0});
  EXPECT_TRUE(gLogs.empty());  // configuration 0 logs nothing
  inst->SetConfiguration(FREQCNT_CFG_LOG_MAILS);
  Receive(FREQCNT_INIT_CFM, {0});
  ASSERT_EQ(gLogs.size(), 1u);
  // Under LOG_MAILS each received mail adds one level-3 line.
  EXPECT_EQ(gLogs[0], "3:Mail in:  Primitive=0x7219, Pid=0x0, Dest=0x0");
  gLogs.clear();
  // 3000 characters are cut to 1999, so the entry is "1:" plus 1999 characters.
  inst->Log(1, 0, "%s", std::string(3000, 'x').c_str());
  ASSERT_EQ(gLogs.size(), 1u);
  EXPECT_EQ(gLogs[0].size(), 2 + 1999u);
}

TEST_F(Instance, MailTextIsPassedOnAsTextNeverAsAFormat) {
  // A decoder's text holds bytes from the instrument: "%s%n" in it stays text.
  inst->InstallMailTextFunc([](std::uint8_t, const CPtr<CFreqCntMail>&, std::uint32_t* color) {
    *color = 5;
    // The returned text appears in place of the default mail line. The color it sets is not
    // checked here.
    return std::string("label %s%n%x");
  });
  inst->InstallLogHandler(LogHandler);
  inst->SetConfiguration(FREQCNT_CFG_LOG_MAILS);
  // The 70 '%' payload bytes would change the output if mail content were ever formatted.
  Receive(FREQCNT_GET_FIRMWARE_INFO_CFM, std::vector<std::uint8_t>(70, '%'));
  ASSERT_EQ(gLogs.size(), 1u);
  EXPECT_EQ(gLogs[0], "3:label %s%n%x");
}

TEST(ErrorReports, WithoutAHandlerTheProcessEndsWithCode1) {
  // EXPECT_EXIT runs the block in a child process, and the message is matched against its stderr.
  // The message carries the name, function, file, line, error number and formatted text.
  EXPECT_EXIT(
      {
        CPtr<CDllInst> inst(new CDllInst(3, CPtr<CPortSrvInst>()));
        inst->SetName("Counter A");
        inst->ReportError(0, "Fn", "file.cpp", 12, "Test of %s!", "errorhandling");
      },
      ::testing::ExitedWithCode(1),
      "Mervo DLL fatal error: An error occurred but no errorhandler was installed!\n\nInstance: Counter A\nFunction: "
      "Fn\nFile: file.cpp\nLine: 12\nErrorNo: 0x0\nError:\n\n\tTest of errorhandling!");
  // With no instance to relate the report to, the core-level report ends the process with a
  // different message.
  EXPECT_EXIT(DllCoreReportError(3, "CDllInstFactory::GetInst", "f.cpp", 1, ": unknown instance number!"),
              ::testing::ExitedWithCode(1), "An error occurred but no instance could be found to relate it to!");
}

TEST(ErrorReports, FactoryReportsUnknownNumbersOnceThroughTheDefaultHandler) {
  // These are static because the handler is a captureless lambda.
  static int calls;
  static std::string function;
  calls = 0;
  DllInstFactory.SetDefaultErrorHandler([](std::uint8_t errNo, const char* fn, const char*, std::uint32_t,
                                           const char* text) {
    ++calls;
    function = fn;
    EXPECT_EQ(errNo, 3);
    EXPECT_STREQ(text, ": unknown instance number!");
  });
  // InstExists only checks and reports nothing.
  EXPECT_FALSE(DllInstFactory.InstExists(9));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(DllInstFactory.GetInst(9).IsNull());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(function, "CDllInstFactory::GetInst");
  // DeleteInst reports too, naming itself as the function.
  EXPECT_EQ(DllInstFactory.DeleteInst(9, 0), 0);
  EXPECT_EQ(function, "CDllInstFactory::DeleteInst");
  // AllocMail for the unknown number returns null and reports once more, making three calls.
  EXPECT_EQ(DllCoreAllocMail(9, 0, 3), nullptr);
  EXPECT_EQ(calls, 3);
  // A report runs after FactoryLock is left: a handler that waits for
  // another thread's look-up (a GUI thread, say) is not stuck behind it.
  static std::atomic<bool> lookedUp;
  lookedUp = false;
  DllInstFactory.SetDefaultErrorHandler([](std::uint8_t, const char*, const char*, std::uint32_t, const char*) {
    // This thread needs the factory lock while the handler runs inside GetInst, so it finishes
    // only if the lock was already left.
    std::thread other([] {
      DllInstFactory.InstExists(1);
      lookedUp = true;
    });
    if (qhtest::waitUntil([] { return lookedUp.load(); }))
      other.join();
    else
      other.detach();  // stuck on the lock: the test fails below
  });
  EXPECT_TRUE(DllInstFactory.GetInst(9).IsNull());
  EXPECT_TRUE(lookedUp.load());
  // The handler is reset so later tests do not run it.
  DllInstFactory.SetDefaultErrorHandler(nullptr);
}

}  // namespace
