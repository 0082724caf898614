// The core in programs of its own, which end (and so unload it) when their
// commands are done: the port server is stopped at unload only when an
// instance was deleted with the stop flag and no other program is
// connected; a library with no server to talk to starts the one VORN names;
// and the 32-bit build does the same under qemu-i386 with libCorvane.so.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "ChannelHost.h"
#include "Corvane.h"
#include "CorvaneLink.h"
#include "CounterCalls.h"
#include "CounterRig.h"
#include "NamedObjects.h"
#include "Processes.h"
#include "TempDir.h"
#include "VornShm.h"

namespace {

using namespace countertest;

std::vector<std::string> Lines(qhtest::ChildProcess& p) {
  std::vector<std::string> out;
  std::istringstream in(p.readAll());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class CounterProcess : public CounterRig {
 protected:
  // Runs the probe to its end; its output lines.
  std::vector<std::string> Probe(std::vector<std::string> commands, bool m32 = false) {
    std::vector<std::string> argv;
    if (m32) argv.push_back(QEMU_I386);
    argv.push_back(m32 ? COUNTER_PROBE32 : COUNTER_PROBE64);
    argv.push_back(name);
    argv.insert(argv.end(), commands.begin(), commands.end());
    qhtest::ChildProcess p(argv);
    EXPECT_EQ(p.waitExit(), 0);
    return Lines(p);
  }
};

TEST_F(CounterProcess, ServerKeepsRunningWhileAnotherProgramIsConnected) {
  const auto out = Probe({"create", "ping:1", "temp:1", "delete:1:1"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u);
  EXPECT_EQ(out[1], "ping 1");
  EXPECT_EQ(out[2], "temp 91 72 01 00 17");
  EXPECT_EQ(out[3], "delete 1");
  // counter_target is still connected: the stop flag does not stop the server.
  EXPECT_TRUE(qhtest::serverReady(name));
  EXPECT_EQ(Target("get accessmode"), "0");
}

TEST_F(CounterProcess, LiveInstanceAtUnloadKeepsTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  // Instance 1 deleted with the stop flag, instance 2 still live: 1's
  // connection goes first, while 2's still counts.
  const auto out = Probe({"create", "create", "delete:1:1"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], "delete 1");
  EXPECT_TRUE(qhtest::serverReady(name));
}

TEST_F(CounterProcess, LiveInstanceAtTheEndDeliversNothingOnceTheEndBegins) {
  // Indications every 2 ms keep the receive thread busy up to the end.
  ASSERT_EQ(Target("set rate 2"), "ok");
  const auto out = Probe({"create", "freerun:1"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], "freerun 1");
  EXPECT_EQ(out[2], "late 0") << "the receive thread went on delivering while the host's objects were destroyed";
}

TEST_F(CounterProcess, DeletedWithStopFlagAndAloneStopsTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  const auto out = Probe({"create", "delete:1:1"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(server.waitExit(), 0);
}

TEST_F(CounterProcess, DeletedWithoutStopFlagLeavesTheServer) {
  target.signal(SIGTERM);
  ASSERT_EQ(target.waitExit(), 0);
  Probe({"create", "delete:1:0"});
  EXPECT_TRUE(qhtest::serverReady(name));
}

// The server killed under four connections, two of them of instances
// deleted with the stop flag: the program's end tears them down without
// asking the dead server anything (each request used to wait 2 s for it,
// 10 s for these four).
TEST_F(CounterProcess, EndAfterTheServerWasKilledAsksItNothing) {
  qhtest::ChildProcess p({COUNTER_PROBE64, name, "create", "create", "create", "create", "delete:1:1", "delete:2:1",
                          "wait"});
  for (const char* want : {"inst 1 ", "inst 2 ", "inst 3 ", "inst 4 "})
    ASSERT_EQ(p.readLine().rfind(want, 0), 0u) << want;
  ASSERT_EQ(p.readLine(), "delete 1");
  ASSERT_EQ(p.readLine(), "delete 1");
  ASSERT_EQ(p.readLine(), "waiting");
  server.kill9();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.writeLine("go"));
  EXPECT_EQ(p.readLine(), "go");
  EXPECT_EQ(p.waitExit(), 0);
  // Each request to the dead server waited 2 s, four of them at least: a
  // bound at half that leaves a loaded sanitizer build room to end.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(4)) << "the end waited for the dead server";
}

TEST_F(CounterProcess, ThirtyTwoBitBuildUnderQemu) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 is needed (qemu-user)";
  const auto out = Probe({"create", "ping:1", "temp:1", "lib:" TACHYRA32_PATH, "delete:1:1"}, true);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u);
  EXPECT_EQ(out[1], "ping 1");
  EXPECT_EQ(out[2], "temp 91 72 01 00 17");
  EXPECT_EQ(out[3], "lib 1234");
  EXPECT_EQ(out[4], "delete 1");
}

// Asks the server of the name to stop: the way to stop one that is
// nobody's child (one a library started).
void RequestStop(const std::string& name) {
  VornErrorType e;
  VornProgramIdType pid;
  if (VornClientType* c = VornConnectLocalAutoPid(&e, name.c_str(), &pid)) {
    VornStopServer(c);
    VornDisconnect(c);
  }
}

// The same, and true once its name is free and the server has ended: it
// lets go of the name before its process ends, and a server still on its way
// out would be counted beside the next one a test starts.
bool StopByRequest(const std::string& name) {
  RequestStop(name);
  return qhtest::waitUntil(
      [&] { return !plat::objectExists(name) && qhtest::processesWithArg("-n" + name).empty(); });
}

// No server runs when the test begins: the library may start the one VORN
// names.
class CounterStart : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", work.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
    setenv("VORN", QUAYHOLD_BIN, 1);
    Reports::Take();
    DllInstFactory.SetDefaultErrorHandler(Reports::Handler);
  }
  void TearDown() override {
    EXPECT_EQ(EndInstances(), 0u);
    Reports::Take();
    // A server started by a library, nobody's child, must not outlive the
    // test. One that was asked to stop may still be on its way out.
    if (!qhtest::waitUntil([&] { return qhtest::processesWithArg("-n" + name).empty(); })) {
      ADD_FAILURE() << "a started server still runs";
      RequestStop(name);
    }
  }

  qhtest::TestNamespace ns{"counter-start"};
  WorkDir work;
  const std::string name = "CntStart" + std::to_string(getpid());
};

// Under a heavy load a server the library starts may need longer than the
// start's wait (about 3 s) to make its memory: the start then fails, as it
// does for a server that cannot start, and the server comes up late. Such
// an attempt proves nothing of what a test looks at: the late server is
// stopped and the attempt made again; a machine that never lets the start
// succeed skips the test.
constexpr int kStartAttempts = 3;
constexpr char kStartRanOut[] =
    "error 1 CPortSrvInst::CPortSrvInst: Failed to start Qvx Quell Port Server: VORN_ERROR_SERVER_NOT_FOUND";

bool StartRanOut(const std::vector<std::string>& out, const std::string& name) {
  if (std::find(out.begin(), out.end(), kStartRanOut) == out.end()) return false;
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "the late server never came";
  EXPECT_TRUE(StopByRequest(name));
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg("-n" + name).empty(); }));
  return true;
}

TEST_F(CounterStart, LibraryStartsTheServerThatVornNames) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    qhtest::ChildProcess p({COUNTER_PROBE64, name, "create", "delete:1:1"});
    EXPECT_EQ(p.waitExit(), 0);
    const auto out = Lines(p);
    if (StartRanOut(out, name)) continue;
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].substr(out[0].size() - 9), "started 1") << out[0];
    // Alone and deleted with the stop flag: the started server is stopped
    // at the probe's end, and its named objects go with it.
    EXPECT_TRUE(qhtest::waitUntil([&] { return !plat::objectExists(name); })) << "the started server still runs";
    return;
  }
  GTEST_SKIP() << "no start of " << kStartAttempts << " saw its server's memory within the start's wait";
}

// A script's $(host) reads the host's output to its end: the server the
// host started must not hold that output open (nor write into it).
TEST_F(CounterStart, StartedServerLeavesTheHostsOutputAlone) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    qhtest::ChildProcess sh({"/bin/sh", "-c", "out=$(\"$0\" \"$1\" create 2>&1); printf '%s\\n' \"$out\"",
                             COUNTER_PROBE64, name});
    EXPECT_EQ(sh.waitExit(), 0) << "the capture waited for the started server";
    const auto out = Lines(sh);
    if (StartRanOut(out, name)) continue;
    ASSERT_EQ(out.size(), 1u) << sh.readAll();
    EXPECT_EQ(out[0].rfind("inst 1 pid ", 0), 0u) << out[0];
    EXPECT_EQ(out[0].substr(out[0].size() - 9), "started 1") << out[0];
    EXPECT_TRUE(qhtest::serverReady(name)) << "the started server is expected to run on";
    EXPECT_TRUE(StopByRequest(name));
    return;
  }
  GTEST_SKIP() << "no start of " << kStartAttempts << " saw its server's memory within the start's wait";
}

// A server the library started whose message log cannot be made says so on
// the host's standard error while it starts (a file or a terminal), and
// then lets go of it: it neither holds the host's file or terminal nor
// writes its message lines there for the rest of its life.
TEST_F(CounterStart, StartedServerWithoutMessageLogSaysSoAndLetsGoOfTheHostsFileOrTerminal) {
  // No file can replace a folder: the log cannot be created, whoever runs
  // the test.
  ASSERT_TRUE(std::filesystem::create_directory(work.path() + "/" + name + "_msg.txt"));
  qhtest::TempDir dir("counter-stderr");
  const std::string file = dir.path() + "/host-errors.log";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(master, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closeMaster{master};
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  std::string seenOnTerminal;
  auto terminalText = [&] {
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seenOnTerminal.append(buf, static_cast<std::size_t>(n));
    return seenOnTerminal;
  };
  auto fileText = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char* legend;
    std::string path;
    std::function<std::string()> text;
  } rows[] = {
      {"file", file, fileText},
      {"terminal", terminal, terminalText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    qhtest::ChildProcess host({"/bin/sh", "-c", "exec \"$0\" \"$1\" create 2>\"$2\"", COUNTER_PROBE64, name, row.path});
    // The host's own outcome is not the point (a loaded machine may start
    // the server later than the start waits; it runs on all the same).
    EXPECT_EQ(host.waitExit(), 0);
    // The server's word, while it started, that its messages are not kept.
    EXPECT_TRUE(qhtest::waitUntil([&] { return row.text().find("cannot be created") != std::string::npos; }))
        << row.text();
    EXPECT_NE(row.text().find("messages are not kept"), std::string::npos) << row.text();
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
    const std::vector<pid_t> servers = qhtest::processesWithArg("-n" + name);
    ASSERT_EQ(servers.size(), 1u);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(servers[0]) + "/fd", ec))
      EXPECT_NE(std::filesystem::read_symlink(e.path(), ec), std::filesystem::weakly_canonical(row.path))
          << "the server holds it";
    EXPECT_TRUE(StopByRequest(name));
    EXPECT_EQ(row.text().find("Server started"), std::string::npos) << "a message line came after the start";
  }
}

// Hosts that start a server of one name at once: one server wins, and the
// refusal of the others reaches no host, since each got a server. A host
// whose own start ran out (a loaded machine) may show what its server said.
TEST_F(CounterStart, ServersThatLoseAStartRaceSayNothingToTheirHosts) {
  constexpr int kHosts = 4;
  std::vector<std::unique_ptr<qhtest::ChildProcess>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<qhtest::ChildProcess>());
    const std::string err = work.path() + "/host" + std::to_string(i) + ".err";
    ASSERT_TRUE(hosts.back()->start({"/bin/sh", "-c", "exec \"$0\" \"$1\" wait create 2>\"$2\"", COUNTER_PROBE64,
                                     name, err}));
    ASSERT_EQ(hosts.back()->readLine(), "waiting");
  }
  for (auto& h : hosts) ASSERT_TRUE(h->writeLine("go"));
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(hosts[i]->waitExit(), 0);
    const std::vector<std::string> out = Lines(*hosts[i]);
    std::ifstream in(work.path() + "/host" + std::to_string(i) + ".err");
    const std::string err((std::istreambuf_iterator<char>(in)), {});
    if (std::find(out.begin(), out.end(), kStartRanOut) != out.end()) continue;
    EXPECT_EQ(err.find("Failed to start the server"), std::string::npos) << err;
  }
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  EXPECT_TRUE(StopByRequest(name));
}

// An instance created while a server of its name is starting joins that
// server: neither the server's memory before its layout is written nor the
// refused start of a second server is a failure (reported, and so fatal to
// a host without a default error handler). Half the runs create the
// instance as soon as the server's memory is there, the others right after
// the server was started. Each run is a probe program of its own, so that
// the runs of a batch race side by side.
TEST_F(CounterStart, InstanceCreatedWhileItsServerStartsJoinsIt) {
  constexpr int kBatches = 2;
  constexpr int kRunsPerBatch = 4;
  struct Run {
    std::string name, arg;
    bool early = false;
    qhtest::ChildProcess probe, server;
  };
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::unique_ptr<Run>> runs;
    // The servers of each name (ours, and one a library started when it
    // found none yet) settle: a loser ends by itself, the winner holds the
    // name (the probe's live instance leaves it running) and is stopped;
    // also when an assertion ends the batch early.
    struct Settle {
      std::vector<std::unique_ptr<Run>>& runs;
      ~Settle() {
        for (auto& r : runs) {
          SCOPED_TRACE(r->name);
          r->probe.stop();
          EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg(r->arg).size() <= 1; }));
          EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(r->name); }));
          RequestStop(r->name);
          r->server.stop();
          EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg(r->arg).empty(); }));
        }
      }
    } settle{runs};
    for (int i = 0; i < kRunsPerBatch; ++i) {
      auto r = std::make_unique<Run>();
      // A name per run: each run's servers settle on their own.
      r->name = name + "-" + std::to_string(batch * kRunsPerBatch + i);
      r->arg = "-n" + r->name;
      r->early = i % 2 == 0;
      // Loaded and waiting for the word before any server starts.
      if (r->early) {
        r->probe.start({COUNTER_PROBE64, r->name, "wait", "whenthere", "create"});
      } else {
        r->probe.start({COUNTER_PROBE64, r->name, "wait", "create"});
      }
      ASSERT_EQ(r->probe.readLine(), "waiting") << r->name;
      runs.push_back(std::move(r));
    }
    for (auto& r : runs) {
      // Early: the probe watches for the memory before the server starts;
      // late: the word follows the server's start at once.
      if (r->early) {
        ASSERT_TRUE(r->probe.writeLine("go"));
      }
      r->server.start({QUAYHOLD_BIN, r->arg, "-i", "-mclientconfig", "-lnone"});
      ASSERT_TRUE(r->server.started());
      if (!r->early) {
        ASSERT_TRUE(r->probe.writeLine("go"));
      }
    }
    for (auto& r : runs) {
      SCOPED_TRACE(r->name + (r->early ? " (as soon as its memory is there)" : " (right after its start)"));
      EXPECT_EQ(r->probe.waitExit(), 0);
      const std::vector<std::string> out = Lines(r->probe);
      std::string all;
      for (const std::string& l : out) all += l + "\n";
      // The word, the memory seen (early runs), then the instance's line:
      // no report came before it. A late run's own start may also end
      // before any server of the name has made its memory (a loaded
      // machine): then the start failed, as it does for a server that
      // cannot start, and no race was run.
      std::vector<std::string> expected{"go"};
      if (r->early) expected.push_back("there 1");
      if (!r->early && out.size() == 3 && out[1] == kStartRanOut) expected.push_back(out[1]);
      if (out.size() != expected.size() + 1) {
        ADD_FAILURE() << all;
        continue;
      }
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << all;
      EXPECT_EQ(out.back().rfind("inst 1 pid ", 0), 0u) << all;
    }
  }
}

// A memory of the name that never becomes a ready server: one whose layout
// is not this build's is no starting server (a server writes its layout
// version last) and fails at once; one that stays without a version is
// waited for once, as a starting server, and then fails. The reason is the
// version conflict either way, and no server is started.
TEST_F(CounterStart, MemoryThatNeverBecomesAReadyServerIsTheFailure) {
  const struct {
    const char* legend;
    std::uint32_t version;
    std::uint32_t waits;
  } rows[] = {
      {"another layout", VORN_SHM_VERSION + 1, 0},
      {"starting for ever", 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    plat::SharedMemory foreign;
    ASSERT_EQ(plat::SharedMemory::create(name, VORN_SHM_SIZE, foreign), plat::Err::Ok);
    static_cast<VornShmHeaderType*>(foreign.data())->Version = row.version;
    const StartingServerWaits before = StartingServerWaitCounts();
    const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
    const StartingServerWaits after = StartingServerWaitCounts();
    EXPECT_NE(n, 0);
    const auto reports = Reports::Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ErrNo, 1u);
    EXPECT_EQ(reports[0].Function, "CPortSrvInst::CPortSrvInst");
    EXPECT_EQ(reports[0].Text, "Failed to start Qvx Quell Port Server: VORN_ERROR_VERSION_CONFLICT");
    EXPECT_EQ(after.Others - before.Others, row.waits);
    EXPECT_EQ(after.Own, before.Own);
  }
}

// A VORN program that lies beside a copy of the client library: a
// stand-in script for the server.
class FakeServer {
 public:
  explicit FakeServer(const std::string& script) : dir_("counter-vorn") {
    {
      std::ofstream out(path());
      out << "#!/bin/sh\n" << script << "\n";
    }
    chmod(path().c_str(), 0755);
    std::filesystem::create_symlink(CorvaneLibraryPath(QUAYHOLD_BIN), dir_.path() + "/" + kCorvaneLibraryName);
  }
  std::string path() const { return dir_.path() + "/Quayhold"; }

 private:
  qhtest::TempDir dir_;
};

// A server that cannot start leaves no memory of its name: the start's own
// wait (about 3 s) is the whole wait, and the failure follows at once, not
// after a wait for a server that is not starting. Rows: a server program
// that ends at once, and the real server with a namespace folder it cannot
// use.
TEST_F(CounterStart, ServerThatCannotStartFailsWhenTheStartsWaitEnds) {
  const FakeServer quitter("exit 1");
  qhtest::TempDir nsFile("counter-badns");
  const std::string unusable = nsFile.path() + "/not-a-folder";
  std::ofstream(unusable) << "a file where the namespace folder should be\n";
  const char* ns = std::getenv("QUAYHOLD_NS_DIR");
  ASSERT_TRUE(ns);
  const std::string goodNs = ns;
  const std::string failed = "Failed to start Qvx Quell Port Server: ";
  const struct {
    std::string legend, vorn, nsDir, report;
  } rows[] = {
      {"server ends at once", quitter.path(), goodNs, failed + "VORN_ERROR_SERVER_NOT_FOUND"},
      // The client's reason for a folder it cannot use may be more precise.
      {"namespace folder unusable", QUAYHOLD_BIN, unusable, failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    setenv("VORN", row.vorn.c_str(), 1);
    setenv("QUAYHOLD_NS_DIR", row.nsDir.c_str(), 1);
    const StartingServerWaits before = StartingServerWaitCounts();
    const std::uint8_t n = DllInstFactory.CreateInst(name.c_str(), 0, 38400);
    const StartingServerWaits after = StartingServerWaitCounts();
    setenv("QUAYHOLD_NS_DIR", goodNs.c_str(), 1);
    EXPECT_NE(n, 0);
    const auto reports = Reports::Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ErrNo, 1u);
    EXPECT_EQ(reports[0].Text.substr(0, row.report.size()), row.report);
    EXPECT_EQ(after.Own, before.Own) << "waited on for a server that left no memory";
    EXPECT_EQ(after.Others, before.Others);
    // The real server ends by itself once it found the folder unusable.
    EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithArg("-n" + name).empty(); }));
  }
}

// Quiet receiver for connections whose traffic the test does not read.
class NoReceiver : public clVornRxNotify {
 public:
  void Notify() override {}
};

// A server that is still starting when the start's own wait ends (its
// memory there, its layout not yet written) is waited for and joined, and
// the connection knows that it started it. The test plays that server: the
// program VORN names only says that it ran; then an in-process channel
// server takes the name, and a watcher takes its layout version away the
// moment it is written, until the connect has decided to wait on. Should
// the start look in just that moment, it sees a ready server and the
// attempt proves nothing: it is made again.
TEST_F(CounterStart, ServerStillStartingWhenTheStartsOwnWaitEndsIsJoined) {
  const FakeServer announcer("touch \"$0.ran\"");
  setenv("VORN", announcer.path().c_str(), 1);
  const std::string ranFile = announcer.path() + ".ran";
  constexpr int kAttempts = 3;
  bool waitedOn = false;
  for (int attempt = 0; attempt < kAttempts && !waitedOn; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string runName = name + "-" + std::to_string(attempt);
    std::filesystem::remove(ranFile);
    const std::uint32_t ownBefore = StartingServerWaitCounts().Own;
    std::unique_ptr<clCorvane> link;
    std::string failure;
    std::atomic<bool> done{false};
    std::thread connecting([&] {
      try {
        link = std::make_unique<clCorvane>(new NoReceiver, 250, runName.c_str());
      } catch (const eCorvane& e) {
        failure = e.GetMsg();
      }
      done = true;
    });
    ChannelHost host;
    plat::SharedMemory memory;
    auto layoutVersion = [&] {
      return std::atomic_ref<std::uint32_t>(static_cast<VornShmHeaderType*>(memory.data())->Version);
    };
    std::atomic<bool> heldBack{false}, stopWatching{false};
    std::thread watcher([&] {
      // Without pause: a paced look would leave the version there for long.
      while (!stopWatching && plat::SharedMemory::open(runName, memory) != plat::Err::Ok) sched_yield();
      while (!stopWatching && layoutVersion().load(std::memory_order_acquire) == 0) sched_yield();
      if (stopWatching) return;
      layoutVersion().store(0, std::memory_order_release);
      heldBack = true;
    });
    EXPECT_TRUE(qhtest::waitUntil([&] { return std::filesystem::exists(ranFile); }));
    const bool started = host.Start(runName) == 0;
    EXPECT_TRUE(started);
    if (started) {
      EXPECT_TRUE(qhtest::waitUntil([&] { return heldBack.load(); }));
    }
    stopWatching = true;
    watcher.join();
    if (heldBack) {
      // The start's own wait ends with no layout, and the connect waits on.
      EXPECT_TRUE(qhtest::waitUntil([&] { return StartingServerWaitCounts().Own > ownBefore || done; }));
      waitedOn = StartingServerWaitCounts().Own > ownBefore;
      layoutVersion().store(VORN_SHM_VERSION, std::memory_order_release);
    }
    connecting.join();
    memory.close();
    if (waitedOn) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(link && link->StartedTheServer());
    }
    link.reset();
    host.Stop();
  }
  EXPECT_TRUE(waitedOn) << "no attempt's start ended while the server was starting";
}

// Names no server can bear: the reason is the library's report, and no
// server program is started for them. VORN names a stand-in that records
// every start.
TEST_F(CounterStart, NameNoServerCanBearIsRefusedBeforeAnyStart) {
  const FakeServer fake("echo \"$@\" >> \"$0.started\"");
  const std::string marker = fake.path() + ".started";
  setenv("VORN", fake.path().c_str(), 1);
  const struct {
    std::string legend, name, reason;
  } rows[] = {
      {"slash", "bad/name", "slash, a backslash or a control character"},
      {"backslash", "bad\\name", "slash, a backslash or a control character"},
      {"control character", "bad\x01name", "slash, a backslash or a control character"},
      {"too long", std::string(81, 'n'), "has 81 bytes; at most 80 bytes"},
      {"empty", "", "empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.legend);
    EXPECT_NE(DllInstFactory.CreateInst(row.name.c_str(), 0, 38400), 0);
    const auto reports = Reports::Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ErrNo, 1u);
    EXPECT_EQ(reports[0].Text.rfind("Failed to start Qvx Quell Port Server: ", 0), 0u) << reports[0].Text;
    EXPECT_NE(reports[0].Text.find(row.reason), std::string::npos) << reports[0].Text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a server was started for a name it cannot bear";
}

}  // namespace
