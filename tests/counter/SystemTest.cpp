// The core against the real Quayhold with counter_target playing the
// instrument: numbering and routing, blocking calls and the instrument's
// faults, the connection check, filtering of foreign primitives, the
// traffic log, and the link's failures through VORN.
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "CounterCalls.h"
#include "CounterRig.h"
#include "CorvaneLink.h"
#include "Processes.h"

namespace {

using namespace countertest;

struct Delivery {
  std::uint8_t inst;
  std::uint16_t primitive;
  std::uint8_t byte2;
  std::uint16_t length;
};

// Every mail the handler saw, in order.
struct Deliveries : Recorded<Delivery> {
  static void Handler(std::uint8_t inst, const FreqCntMailType* m, std::uint16_t length) {
    Add({inst, m->Header.Primitive, m->Header.InstNo, length});
  }
  static void Clear() { Take(); }
};

// A handler that keeps the receive thread until the test releases it and
// then takes the library's global lock, as a handler that calls the library
// does. The steps of both sides are recorded.
enum class Held { Entered, Released, Returned };
struct HeldHandler : Recorded<Held> {
  static void Handler(std::uint8_t, const FreqCntMailType*, std::uint16_t) {
    Add(Held::Entered);
    WaitForValue(Held::Released);
    { LockGuard api(&ApiLock()); }
    Add(Held::Returned);
  }
};

class CounterSystem : public CounterRig {
 protected:
  void SetUp() override {
    CounterRig::SetUp();
    Deliveries::Clear();
    Reports::Take();
    DllInstFactory.SetDefaultErrorHandler(Reports::Handler);
  }
  void TearDown() override {
    EXPECT_EQ(EndInstances(), 0u);
    Deliveries::Clear();
    Reports::Take();
  }

  std::uint8_t Create() {
    const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
    CPtr<CDllInst> inst = DllInstFactory.FindInst(n);
    if (!inst.IsNull()) inst->SetMaxWaitingTime(static_cast<std::uint32_t>(qhtest::kWaitLimit.count()));
    return n;
  }
  CPtr<CDllInst> Inst(std::uint8_t n) { return DllInstFactory.FindInst(n); }
  std::string PidHex(std::uint8_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", unsigned(Inst(n)->GetPid()));
    return b;
  }
};

TEST_F(CounterSystem, InstancesAreNumberedAndMailsReachTheirOwnInstance) {
  ASSERT_EQ(Create(), 1);
  ASSERT_EQ(Create(), 2);
  ASSERT_EQ(Create(), 3);
  EXPECT_TRUE(Reports::Take().empty());
  EXPECT_EQ(DllInstFactory.DeleteInst(2, 0), 1);
  EXPECT_FALSE(DllInstFactory.InstExists(2));
  ASSERT_EQ(Create(), 2);
  EXPECT_NE(Inst(1)->GetPid(), Inst(3)->GetPid());

  for (std::uint8_t n : {1, 3}) Inst(n)->InstallMailHandler(Deliveries::Handler, FREQCNT_ANY_PRIMITIVE);
  SendRequest(1, Request(FREQCNT_GET_TEMPERATURE_REQ, 1));
  SendRequest(3, Request(FREQCNT_GET_STATUS_REQ, 3));
  auto seen = Deliveries::WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const Delivery& d : seen) {
    EXPECT_EQ(d.byte2, d.inst) << "the instance number replaces the program id";
    EXPECT_EQ(d.primitive, d.inst == 1 ? FREQCNT_GET_TEMPERATURE_CFM : FREQCNT_GET_STATUS_CFM);
  }

  // Free run on instance 3: its indications reach instance 3 only.
  Deliveries::Clear();
  SendRequest(3, Request(FREQCNT_GET_FREQUENCY_REQ, 3, {FREQCNT_MEASUREMODE_FREERUN}));
  seen = Deliveries::WaitFor(4);
  SendRequest(3, Request(FREQCNT_GET_FREQUENCY_REQ, 3, {FREQCNT_MEASUREMODE_FREERUN_STOP}));
  ASSERT_GE(seen.size(), 4u);
  for (const Delivery& d : seen) EXPECT_EQ(d.inst, 3);
  EXPECT_EQ(seen[0].primitive, FREQCNT_GET_FREQUENCY_CFM);
  EXPECT_EQ(seen[1].primitive, FREQCNT_FREQUENCY_RESULT_IND);
  EXPECT_EQ(seen[1].length, 12);
}

TEST_F(CounterSystem, BlockingCallWithoutAnswerReturnsTheTimeOutRecord) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  Inst(n)->SetMaxWaitingTime(300);
  ASSERT_EQ(Target("drop 1"), "ok");
  const Bytes r = Blocking(n, Request(FREQCNT_GET_TEMPERATURE_REQ, n));
  ASSERT_EQ(r.size(), 73u);
  EXPECT_EQ(r[0], 0x91);
  EXPECT_EQ(r[1], 0x72);
  EXPECT_EQ(r[2], Inst(n)->GetPid()) << "a made-up confirm carries the program id";
  EXPECT_EQ(r[3], MERVO_ERR_TIMEOUT);
  for (std::size_t i = 4; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;

  Inst(n)->SetMaxWaitingTime(static_cast<std::uint32_t>(qhtest::kWaitLimit.count()));
  const Bytes ok = Blocking(n, Request(FREQCNT_GET_TEMPERATURE_REQ, n));
  EXPECT_EQ(Bytes(ok.begin(), ok.begin() + 5), (Bytes{0x91, 0x72, n, 0, 23}));
}

TEST_F(CounterSystem, InstrumentFaultsReachTheInstanceAsTheyAre) {
  // A request, then a marker indication; the queue then holds what arrived.
  struct Row {
    const char* command;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> queued;  // primitive, status byte
    std::uint32_t shortDropped;
  };
  constexpr std::uint16_t kCfm = FREQCNT_GET_SERIALNO_CFM;
  constexpr std::uint16_t kMarker = FREQCNT_RESET_IND;
  const Row rows[] = {
      {"drop 1", {{kMarker, 0}}, 0},
      {"delay 300", {{kMarker, 0}, {kCfm, 0}}, 0},
      {"duplicate 1", {{kCfm, 0}, {kCfm, 0}, {kMarker, 0}}, 0},
      {"wrongprim 1", {{kCfm + 2, 0}, {kMarker, 0}}, 0},
      {"corrupt 1", {{kCfm, 0xFF}, {kMarker, 0}}, 0},  // passed on whole, status and all
      {"short 1", {{kMarker, 0}}, 1},
  };
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  Inst(n)->SetConfiguration(FREQCNT_CFG_QUEUE_UNHANDLED_MAILS);
  const CPtr<CPortSrvInst> link = Inst(n)->GetPortSrvInst();
  ASSERT_FALSE(link.IsNull());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Inst(n)->ClearMailQueue();
    ASSERT_EQ(Target(row.command), "ok");
    const std::uint32_t shortBefore = link->ShortMessagesDropped();
    const std::string counted = Target("count 7286");
    SendRequest(n, Request(FREQCNT_GET_SERIALNO_REQ, n));
    // The marker goes after the request has reached the instrument: the two
    // travel different ways (channel and standard input).
    ASSERT_TRUE(qhtest::waitUntil([&] { return Target("count 7286") != counted; }));
    ASSERT_EQ(Target("ind " + PidHex(n) + " 50 72 00"), "ok");
    ASSERT_TRUE(qhtest::waitUntil([&] { return Inst(n)->GetQueuedMailCount() >= row.queued.size(); }));
    ASSERT_EQ(Inst(n)->GetQueuedMailCount(), row.queued.size());
    for (std::size_t i = 0; i < row.queued.size(); ++i) {
      CPtr<CFreqCntMail> m = Inst(n)->ReadQueuedMail(static_cast<std::uint16_t>(i));
      EXPECT_EQ(m->GetPrimitive(), row.queued[i].first) << i;
      if (row.queued[i].first != kMarker) {
        EXPECT_EQ(m->GetData()[3], row.queued[i].second) << i;
      }
    }
    EXPECT_EQ(link->ShortMessagesDropped() - shortBefore, row.shortDropped);
    ASSERT_EQ(Target("delay 0"), "ok");
  }
}

TEST_F(CounterSystem, ConnectionCheckAndForeignPrimitives) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  {
    LockGuard api(&ApiLock());
    EXPECT_TRUE(Inst(n)->CheckConnection(static_cast<std::uint16_t>(20000)));
    EXPECT_FALSE(Inst(n)->CheckConnection(5));  // below one round: no wait
  }
  Inst(n)->InstallMailHandler(Deliveries::Handler, FREQCNT_ANY_PRIMITIVE);
  // A target-link primitive, one below the instrument's range, a late ping
  // reply; then a reset indication, which alone may arrive.
  for (const char* mail : {"00 F0 00 01", "FF 4F 00 01", "00 FF 00 00", "50 72 00"})
    ASSERT_EQ(Target("ind " + PidHex(n) + " " + mail), "ok");
  const auto seen = Deliveries::WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].primitive, FREQCNT_RESET_IND);
  // The drain went on past the ping reply: a second mail behind one arrives.
  ASSERT_EQ(Target("ind " + PidHex(n) + " 00 FF 00 00"), "ok");
  ASSERT_EQ(Target("ind " + PidHex(n) + " 50 50 00"), "ok");
  EXPECT_EQ(Deliveries::WaitFor(2).size(), 2u);
}

// The server killed while the instance lives, then a new one of the same
// name with its instrument: the instance's own connection check turns good
// again by itself, and mails reach the instance over the new connection.
TEST_F(CounterSystem, ConnectionCheckRecoversWhenAKilledServerIsStartedAgain) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  const std::string pid = PidHex(n);
  auto check = [&](std::uint16_t timeoutMs) {
    LockGuard api(&ApiLock());
    return Inst(n)->CheckConnection(timeoutMs);
  };
  ASSERT_TRUE(check(20000));
  // The server dies while a handler of the connection runs; released, the
  // handler waits for the global lock that the checks hold.
  HeldHandler::Take();
  Inst(n)->InstallMailHandler(HeldHandler::Handler, FREQCNT_ANY_PRIMITIVE);
  target.writeLine("ind " + pid + " 50 72 00");
  ASSERT_EQ(target.readLine(), "ok");
  ASSERT_TRUE(HeldHandler::WaitForValue(Held::Entered));
  server.kill9();
  target.kill9();
  // On a thread of its own: a check that waits for the handler fails the
  // test instead of hanging it.
  auto checks = std::async(std::launch::async, [&] {
    LockGuard api(&ApiLock());
    HeldHandler::Add(Held::Released);
    const bool first = Inst(n)->CheckConnection(200);   // nobody answers the ping
    const bool second = Inst(n)->CheckConnection(200);  // broken, its handler still running
    return first || second;
  });
  if (checks.wait_for(qhtest::kWaitLimit) != std::future_status::ready) {
    std::fprintf(stderr, "the connection check waits for a handler that waits for it\n");
    std::_Exit(1);
  }
  EXPECT_FALSE(checks.get());
  ASSERT_TRUE(HeldHandler::WaitForValue(Held::Returned));
  Inst(n)->UninstallMailHandler(HeldHandler::Handler);

  qhtest::ChildProcess newServer({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"}, serverOptions());
  ASSERT_TRUE(newServer.started());
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  qhtest::ChildProcess newTarget({COUNTER_TARGET, "-n" + name, "-p" + std::to_string(kTargetPid), "-claim"});
  ASSERT_EQ(newTarget.readLine(), "ready 5");

  EXPECT_TRUE(qhtest::waitUntil([&] { return check(1000); }));
  EXPECT_EQ(Inst(n)->GetPid(), std::stoul(pid, nullptr, 16)) << "the instance keeps its program id";
  Inst(n)->InstallMailHandler(Deliveries::Handler, FREQCNT_ANY_PRIMITIVE);
  newTarget.writeLine("ind " + pid + " 50 72 00");
  ASSERT_EQ(newTarget.readLine(), "ok");
  const auto seen = Deliveries::WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].primitive, FREQCNT_RESET_IND);
  for (const Report& r : Reports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
  // Ended while the new server and instrument still run.
  EXPECT_EQ(EndInstances(), 0u);
}

// A report that reached an instance's error handler (a type of its own:
// the recorders keep one list per type).
struct InstReport : Report {};
struct InstReports : Recorded<InstReport> {
  static void Handler(std::uint8_t, std::uint8_t errNo, const char*, const char* function, const char*, std::uint32_t,
                      const char* text) {
    Add({{errNo, function, text}});
  }
};

// A server the user stopped (SIGTERM, say to free the COM port) stays
// stopped however often the supervision checks; the user's own restart of
// it is joined, with the transport layer the instance set up at its
// creation (the PC simulation here, where the restarted server's own is the
// UART).
TEST_F(CounterSystem, ConnectionCheckNeverStartsAServerButJoinsARestart) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  auto check = [&](std::uint16_t timeoutMs) {
    LockGuard api(&ApiLock());
    return Inst(n)->CheckConnection(timeoutMs);
  };
  ASSERT_TRUE(check(20000));
  server.stop();
  target.kill9();
  // Ticks over three seconds: a server started by a check is up within them.
  bool answered = false;
  EXPECT_FALSE(qhtest::waitUntil(
      [&] {
        answered |= check(100);
        return qhtest::serverReady(name);
      },
      std::chrono::seconds(3)))
      << "a connection check started a server";
  EXPECT_FALSE(answered);
  EXPECT_TRUE(qhtest::processesWithArg("-n" + name).empty()) << "a server of the name runs";
  for (const Report& r : Reports::Take()) ADD_FAILURE() << "no server is no report: " << r.Function << ": " << r.Text;

  // The checks have let the stopped server's memory go: the restart gets
  // the name.
  qhtest::ChildProcess restarted({QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"}, serverOptions());
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  qhtest::ChildProcess newTarget({COUNTER_TARGET, "-n" + name, "-p" + std::to_string(kTargetPid), "-claim"});
  ASSERT_EQ(newTarget.readLine(), "ready 5");
  EXPECT_TRUE(qhtest::waitUntil([&] { return check(1000); }));

  VornErrorType e = VORN_ERROR_SUCCESS;
  VornProgramIdType observer = 0;
  VornClientType* c = VornConnectLocalAutoPid(&e, name.c_str(), &observer);
  ASSERT_NE(c, nullptr) << e;
  VornTlIdType tl = VORN_TL_DISABLED;
  VornTlParametersType params{};
  EXPECT_EQ(VornGetTransportLayer(c, &tl, &params), VORN_ERROR_SUCCESS);
  VornDisconnect(c);
  EXPECT_EQ(tl, VORN_TL_PC_SIMULATION);
  for (const Report& r : Reports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
}

// The instance's program id held by another program on the restarted
// server: the checks answer false, and the refusal is told once, to the
// instance's error handler, else the default one, else nobody; never as
// the fatal error that would end the host.
TEST_F(CounterSystem, ReconnectRefusedIsReportedOnceAndNeverFatal) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  const auto pid = static_cast<VornProgramIdType>(Inst(n)->GetPid());
  auto check = [&](std::uint16_t timeoutMs) {
    LockGuard api(&ApiLock());
    return Inst(n)->CheckConnection(timeoutMs);
  };
  ASSERT_TRUE(check(20000));
  target.kill9();
  struct Row {
    const char* legend;
    bool instanceHandler;
    bool defaultHandler;
  } rows[] = {
      {"instance handler", true, true},
      {"default handler only", false, true},
      {"no handler", false, false},
  };
  std::optional<qhtest::ChildProcess> current;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    Inst(n)->InstallErrorHandler(row.instanceHandler ? InstReports::Handler : nullptr);
    DllInstFactory.SetDefaultErrorHandler(row.defaultHandler ? Reports::Handler : nullptr);
    server.kill9();
    if (current) current->kill9();
    // The dead server's connection goes first: its liveness object would
    // keep the program id from the holder below.
    ASSERT_TRUE(qhtest::waitUntil([&] {
      EXPECT_FALSE(check(100));
      return !Inst(n)->GetPortSrvInst()->HasClient();
    }));
    current.emplace(std::vector<std::string>{QUAYHOLD_BIN, "-n" + name, "-i", "-mclientconfig", "-lnone"},
                    serverOptions());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
    VornErrorType e = VORN_ERROR_SUCCESS;
    VornClientType* holder = VornConnectLocal(&e, name.c_str(), pid);
    ASSERT_NE(holder, nullptr) << e;
    // A supervision's ticks: the second one at the latest finds the old
    // connection dead and meets the refusal, the others meet it again.
    for (int tick = 0; tick < 10; ++tick) EXPECT_FALSE(check(100)) << tick;
    const auto toInstance = InstReports::Take();
    const auto toDefault = Reports::Take();
    const std::vector<Report> got = row.instanceHandler ? std::vector<Report>(toInstance.begin(), toInstance.end())
                                                        : toDefault;
    EXPECT_EQ(toInstance.size(), row.instanceHandler ? 1u : 0u);
    EXPECT_EQ(toDefault.size(), !row.instanceHandler && row.defaultHandler ? 1u : 0u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].ErrNo, 1u);
      EXPECT_EQ(got[0].Function, "CPortSrvInst::CheckConnection");
      EXPECT_NE(got[0].Text.find("VORN_ERROR_CONNECTION_REFUSED"), std::string::npos) << got[0].Text;
    }
    // The id free again: a check joins (no instrument answers its ping).
    VornDisconnect(holder);
    EXPECT_TRUE(qhtest::waitUntil([&] {
      check(100);
      return Inst(n)->GetPortSrvInst()->HasClient();
    }));
    for (const InstReport& r : InstReports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
    for (const Report& r : Reports::Take()) ADD_FAILURE() << r.Function << ": " << r.Text;
  }
  Inst(n)->InstallErrorHandler(nullptr);
  DllInstFactory.SetDefaultErrorHandler(Reports::Handler);
}

TEST_F(CounterSystem, TrafficLogHasOneLinePerMailAndHidesPasswords) {
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  Inst(n)->SetConfiguration(FREQCNT_CFG_TRAFFIC_LOG_FILE);
  const Bytes r = Blocking(n, Request(FREQCNT_SET_ACCESS_MODE_REQ, n, {1, 's', 'e', 'c', 'r', 'e', 't', 0, 0}));
  EXPECT_EQ(r[3], MERVO_ERR_AUTHENTICATION);
  std::ifstream in(work.path() + "/DbgTrafficLog.txt");
  std::string out, inLine;
  ASSERT_TRUE(std::getline(in, out));
  ASSERT_TRUE(std::getline(in, inLine));
  char expectOut[200], expectIn[200];
  const unsigned pid = Inst(n)->GetPid();
  std::snprintf(expectOut, sizeof expectOut,
                "Mail out: Primitive=0x7280, Pid=0x%x, Dest=0x0 %02X, 01, **, **, **, **, **, **, **, **,", pid, pid);
  std::snprintf(expectIn, sizeof expectIn, "Mail in:  Primitive=0x7281, Pid=0x%x, Dest=0x0 01, 06,", pid);
  EXPECT_EQ(out, expectOut);
  EXPECT_EQ(inLine, expectIn);
}

TEST_F(CounterSystem, TransportLayerThatCannotBeSetIsDisabledWithAWarning) {
  // COM port 9 does not exist in the rig's COM directory.
  const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 9, 38400);
  ASSERT_EQ(n, 1);
  const auto reports = Reports::Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ErrNo, 2u);
  EXPECT_EQ(reports[0].Function, "CPortSrvInst::CPortSrvInst");
  EXPECT_NE(reports[0].Text.find("\n\nThe transport layer has been disabled!"), std::string::npos) << reports[0].Text;
  EXPECT_EQ(reports[0].Text.rfind("Vorn client reported an error ", 0), 0u);
}

TEST_F(CounterSystem, VornMissingOrPointingAtNothing) {
  unsetenv("VORN");
  try {
    clCorvane c(nullptr, 250, name.c_str());
    FAIL() << "connected without VORN";
  } catch (const eCorvane& e) {
    EXPECT_EQ(e.GetCode(), 0u);
    EXPECT_EQ(e.GetMsg(), "Failed to connect to Qvx Quell Port Server: VORN environment variable not defined!");
  }
  EXPECT_EQ(CorvaneDllUsers(), 0u);
  setenv("VORN", "/nonexistent/bin/Quayhold", 1);
  try {
    clCorvane c(nullptr, 250, name.c_str());
    FAIL() << "connected without a client library";
  } catch (const eCorvane& e) {
    EXPECT_EQ(e.GetCode(), 1u);
    char expect[200];
    std::snprintf(expect, sizeof expect, "Error 0x%x: Could not load Corvane DLL:/nonexistent/bin/%s", ELIBACC,
                  kCorvaneLibraryName);
    EXPECT_EQ(e.GetMsg(), expect);
  }
  // Through the factory: reported as error 1, and the instance exists all
  // the same, with a connection that sends nothing and fails every check.
  const std::uint8_t n = Create();
  ASSERT_EQ(n, 1);
  const auto reports = Reports::Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ErrNo, 1u);
  EXPECT_EQ(reports[0].Function, "CPortSrvInst::CPortSrvInst");
  EXPECT_EQ(reports[0].Text.rfind("Error 0x", 0), 0u);
  LockGuard api(&ApiLock());
  EXPECT_FALSE(Inst(n)->CheckConnection(1000));
}

}  // namespace
