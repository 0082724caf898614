// Exported-style calls on two threads against frequency indications at a
// high rate, with a log handler that calls back into the library: nothing
// deadlocks, every blocking call gets its real confirm. Run under
// ThreadSanitizer as well (a -fsanitize=thread build of this test).
#include <atomic>
#include <cstdio>
#include <thread>

#include "CounterCalls.h"
#include "CounterRig.h"

namespace {

using namespace countertest;

std::atomic<CDllInst*> gInst{nullptr};
std::atomic<bool> gLogTakesApiLock{false};
std::atomic<std::uint64_t> gIndications{0};
std::atomic<std::uint64_t> gLogs{0};
std::atomic<int> gLogsBusy{0};

void MailHandler(std::uint8_t, const FreqCntMailType* m, std::uint16_t length) {
  if (length >= 3 && m->Header.Primitive == FREQCNT_FREQUENCY_RESULT_IND) ++gIndications;
}

void StatusHandler(std::uint8_t, const FreqCntMailType*, std::uint16_t) {}

void LogHandler(std::uint8_t, std::uint8_t, const char*, std::uint32_t) {
  ++gLogs;
  // What a GUI's log handler may do: call an exported function, which takes
  // ApiLock, from the receive thread.
  ++gLogsBusy;  // before the flag is read: see the switch to phase 2
  if (gLogTakesApiLock) {
    LockGuard api(&ApiLock());
    gInst.load()->GetQueuedMailCount();
  }
  --gLogsBusy;
}

class CounterStress : public CounterRig {
 protected:
  void TearDown() override { EXPECT_EQ(EndInstances(), 0u); }
};

TEST_F(CounterStress, ExportsAgainstIndicationsAtAHighRate) {
  const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
  ASSERT_EQ(n, 1);
  CPtr<CDllInst> inst = DllInstFactory.FindInst(n);
  gInst = inst.Get();
  inst->SetMaxWaitingTime(static_cast<std::uint32_t>(qhtest::kWaitLimit.count()));
  inst->InstallLogHandler(LogHandler);
  inst->InstallMailHandler(MailHandler, FREQCNT_FREQUENCY_RESULT_IND);
  inst->SetConfiguration(FREQCNT_CFG_LOG_MAILS | FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
  ASSERT_EQ(Target("set rate 1"), "ok");
  SendRequest(n, Request(FREQCNT_GET_FREQUENCY_REQ, n, {FREQCNT_MEASUREMODE_FREERUN}));
  ASSERT_TRUE(qhtest::waitUntil([] { return gIndications.load() > 20; }));

  std::atomic<int> done{0};
  std::atomic<int> badConfirms{0};
  // A watchdog: a deadlock fails the run instead of hanging it.
  std::thread watchdog([&] {
    if (!qhtest::waitUntil([&] { return done.load() == 2; }, std::chrono::minutes(4))) {
      std::fprintf(stderr, "stress test: deadlock\n");
      std::_Exit(1);
    }
  });

  // Phase 1: the log handler takes ApiLock; the callers make only calls that
  // do not wait for the receive thread.
  gLogTakesApiLock = true;
  auto configure = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      LockGuard api(&ApiLock());
      inst->InstallMailHandler(StatusHandler, FREQCNT_GET_STATUS_CFM);
      inst->SetConfiguration(FREQCNT_CFG_LOG_MAILS | FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
      inst->GetQueuedMailCount();
      inst->ClearMailQueue();
      inst->UninstallMailHandler(StatusHandler);
      SendRequest(n, Request(FREQCNT_GET_STATUS_REQ, n));
    }
  };
  {
    std::thread a(configure, 200);
    std::thread b([&] {
      for (int i = 0; i < 200; ++i) {
        LockGuard api(&ApiLock());
        std::uint8_t no = 0;
        DllInstFactory.GetInstanceInfo(1, &no, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        inst->GetConfiguration();
      }
    });
    a.join();
    b.join();
  }
  // Phase 2: blocking calls and connection checks on two threads; the log
  // handler stays off ApiLock, as programs must while a blocking call waits.
  gLogTakesApiLock = false;
  // A log handler that read the flag before it changed may still be on its
  // way to ApiLock; once none is, none will be.
  EXPECT_TRUE(qhtest::waitUntil([] { return gLogsBusy.load() == 0; }));
  {
    std::thread a([&] {
      for (int i = 0; i < 40; ++i) {
        const Bytes r = Blocking(n, Request(FREQCNT_GET_TEMPERATURE_REQ, n));
        if (r.size() != 73 || r[0] != 0x91 || r[3] != 0 || r[4] != 23) {
          ++badConfirms;
          ADD_FAILURE() << "blocking call " << i << ": status " << (r.size() > 3 ? int(r[3]) : -1);
        }
      }
      ++done;
    });
    std::thread b([&] {
      for (int i = 0; i < 20; ++i) {
        LockGuard api(&ApiLock());
        if (!inst->CheckConnection(20000)) {
          ++badConfirms;
          ADD_FAILURE() << "connection check " << i << " failed";
        }
      }
      ++done;
    });
    a.join();
    b.join();
  }
  watchdog.join();
  SendRequest(n, Request(FREQCNT_GET_FREQUENCY_REQ, n, {FREQCNT_MEASUREMODE_FREERUN_STOP}));
  EXPECT_EQ(badConfirms.load(), 0);
  EXPECT_GT(gIndications.load(), 100u);
  EXPECT_GT(gLogs.load(), gIndications.load());
  {
    LockGuard api(&ApiLock());
    inst->InstallLogHandler(nullptr);
  }
  inst.Release();
  EXPECT_EQ(DllInstFactory.DeleteInst(n, 0), 1);
}

}  // namespace
