// The command-line tools from outside. counter_cli: its help, each bad
// argument named before anything connects or starts, a port server it had
// to start stopped again (also on Ctrl-C), the password read without echo
// on a terminal, and a server that dies under it named. The simulated instrument and target serve
// until SIGTERM or SIGINT whatever their standard input does, and wait for
// a server that is still starting, and follow their server when it is
// killed and started again.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "ServerReady.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }

  // counter_cli run to its end in the test's folder: exit status, standard
  // output and standard error apart.
  int Cli(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>cli.err", COUNTER_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    qhtest::ChildOptions o;
    o.cwd = dir;
    qhtest::ChildProcess cli(argv, o);
    *out = cli.readAll();
    const int status = cli.waitExit();
    std::stringstream e;
    e << std::ifstream(dir + "/cli.err").rdbuf();
    *err = e.str();
    return status;
  }

  qhtest::TestNamespace ns{"cmdline"};
  qhtest::TempDir temp{"cmdline"};
  const std::string dir = temp.path();
  const std::string name = "Cmd" + std::to_string(getpid());
};

TEST_F(CommandLine, CounterCliChecksEveryArgumentBeforeItConnects) {
  // A connect here would start the real server under the test's name.
  setenv("VORN", QUAYHOLD_BIN, 1);
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  };
  const std::string n = "-n" + name;
  const Row rows[] = {
      {{"--help"}, 0, "Usage: counter_cli", ""},
      {{"-h", "frequency"}, 0, "Exit status: 0 confirmed", ""},
      {{n}, 64, "", "counter_cli: no command given\nTry 'counter_cli --help'."},
      {{n, "-x", "status"}, 64, "", "unknown option -x"},
      {{"-n", "status"}, 64, "", "-n: a server name of 1 to 80 bytes"},
      {{n, "-c256", "status"}, 64, "", "-c: '256' is not a number of 0 to 255"},
      {{n, "-wsoon", "status"}, 64, "", "-w: 'soon' is not a number of 1 to 600000"},
      {{n, "statuss"}, 64, "", "unknown command 'statuss'"},
      {{n, "status", "now"}, 64, "", "status: takes no arguments"},
      {{n, "frequency", "fast"}, 64, "", "frequency: 'fast' is not one of normal|nowait"},
      {{n, "info", "300"}, 64, "", "info: '300' is not a number of 0 to 255"},
      {{n, "get"}, 64, "", "get: which setting?"},
      {{n, "get", "colour"}, 64, "", "get: unknown setting 'colour'"},
      {{n, "set", "gatetime"}, 64, "", "set gatetime: a value is missing"},
      {{n, "set", "gatetime", "13"}, 64, "", "set gatetime: '13' is not a number of 0 to 12"},
      {{n, "set", "trigger", "high"}, 64, "", "set trigger level (mV): 'high' is not a number"},
      {{n, "set", "trigger", "-200", "up"}, 64, "", "set trigger: 'up' is not one of rising|falling|auto"},
      {{n, "set", "serial", "primary"}, 64, "", "set serial: a value is missing"},
      {{n, "set", "access", "root"}, 64, "", "set access: 'root' is not one of user|admin|manufacturer"},
      {{n, "fwu-start", "a", "b"}, 64, "", "fwu-start: one argument only"},
  };
  for (const Row& r : rows) {
    std::string legend;
    for (const std::string& a : r.args) legend += a + " ";
    SCOPED_TRACE(legend);
    std::string out, err;
    EXPECT_EQ(Cli(r.args, &out, &err), r.status) << out << err;
    EXPECT_NE(out.find(r.out), std::string::npos) << out;
    EXPECT_NE(err.find(r.err), std::string::npos) << err;
    if (r.status == 64) EXPECT_EQ(out, "");
    EXPECT_FALSE(qhtest::serverReady(name)) << "a server was started";
    EXPECT_TRUE(ns.objectFiles().empty()) << "something connected";
  }
}

TEST_F(CommandLine, CounterCliStopsTheServerItHadToStart) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  std::string out, err;
  EXPECT_EQ(Cli({"-n" + name, "-w300", "status"}, &out, &err), 2) << out << err;
  EXPECT_NE(err.find("counter_cli: no port server named \"" + name + "\" was running; started one"), std::string::npos)
      << err;
  EXPECT_NE(err.find("no instrument is linked to the one started now (is -n" + name + " the right name?)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); })) << "the started server still runs";
}

// counter_cli with a pseudo-terminal as its controlling terminal, as in a
// shell: what it writes there is read on the master side, and a Ctrl-C
// typed there reaches it as SIGINT.
class CliOnATerminal : public CommandLine {
 protected:
  void SetUp() override {
    CommandLine::SetUp();
    setenv("VORN", QUAYHOLD_BIN, 1);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    tty = ptsname(master);
    // Held open here too: the master reads what comes, never the end of a
    // terminal that nobody has opened yet (or any more).
    slave = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
  }
  void TearDown() override {
    cli.stop();
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }

  // counter_cli in a session of its own, the terminal its input and output.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "exec /usr/bin/setsid --ctty \"$0\" \"$@\" <" + tty + " >" + tty + " 2>&1",
                                  COUNTER_CLI, "-n" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    qhtest::ChildOptions o;
    o.cwd = dir;
    ASSERT_TRUE(cli.start(argv, o));
  }
  // Reads the terminal until `want` has appeared in what it showed; an
  // empty `want` reads what is there now.
  bool See(const std::string& want) {
    const auto deadline = want.empty() ? qhtest::Clock::now() : qhtest::after(qhtest::kWaitLimit);
    while (want.empty() || shown.find(want) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, qhtest::pollMs(deadline)) <= 0) return want.empty();
      char buf[256];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      shown.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size())); }
  // The terminal's settings as stty shows them.
  std::string Stty() {
    qhtest::ChildProcess stty({"/bin/stty", "-F", tty, "-a"});
    const std::string out = stty.readAll();
    stty.waitExit();
    return out;
  }

  int master = -1, slave = -1;
  std::string tty, shown;
  qhtest::ChildProcess cli;
};

TEST_F(CliOnATerminal, ThePasswordIsAskedForAndNotEchoed) {
  ASSERT_NO_FATAL_FAILURE(Start({"-w500", "set", "access", "manufacturer"}));
  // After the version check, which nothing answers.
  ASSERT_TRUE(See("Password: ")) << shown;
  Type("s3cr3t!\r");
  EXPECT_EQ(cli.waitExit(), 2);  // the request goes out; no instrument answers it
  EXPECT_TRUE(See(""));
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  EXPECT_NE(Stty().find(" echo "), std::string::npos) << "the echo was not put back";
  EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); })) << "the started server still runs";
}

// Ctrl-C while the library starts the server, while the command waits for
// a silent instrument (the library's lock held for its 60 s) or for the
// password: the server the tool started is stopped at once, unless another
// program uses it.
TEST_F(CliOnATerminal, CtrlCStopsTheServerItStartedUnlessAnotherProgramUsesIt) {
  struct Row {
    const char* legend;
    std::vector<std::string> args;
    const char* before;  // what the terminal shows when Ctrl-C is typed (empty: the server's first objects)
    bool another;        // another program is connected to the server
  };
  const Row rows[] = {
      {"while the server starts", {"-w60000", "temperature"}, "", false},
      {"waiting, alone", {"-w60000", "temperature"}, "did not answer", false},
      {"waiting, another program", {"-w60000", "temperature"}, "did not answer", true},
      {"at the password prompt", {"-w60000", "set", "access", "admin"}, "Password: ", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    shown.clear();
    ASSERT_NO_FATAL_FAILURE(Start(r.args));
    if (*r.before) {
      ASSERT_TRUE(See(r.before)) << shown;
    } else {
      ASSERT_TRUE(qhtest::waitUntil([&] { return !ns.objectFiles().empty(); }));
    }
    std::shared_ptr<VornClientType> other;
    if (r.another) {
      VornErrorType e = VORN_ERROR_SUCCESS;
      other.reset(VornConnectLocal(&e, name.c_str(), 7), VornDisconnect);
      ASSERT_TRUE(other) << VornGetErrorString(e);
    }
    Type("\x03");
    EXPECT_EQ(cli.waitExit(std::chrono::seconds(10)), 128 + SIGINT) << "not ended by its Ctrl-C";
    EXPECT_NE(Stty().find(" echo "), std::string::npos) << "the echo was not put back";
    if (!r.another) {
      EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }))
          << "the started server still runs: " << ::testing::PrintToString(ns.objectFiles()) << shown;
      continue;
    }
    // The server still serves: it sees the tool's connection go.
    EXPECT_TRUE(qhtest::waitUntil([&] {
      std::uint32_t n = 0;
      return VornGetConnectionCount(other.get(), &n) == VORN_ERROR_SUCCESS && n == 1;
    })) << "the server another program uses was stopped";
    EXPECT_EQ(VornStopServer(other.get()), VORN_ERROR_SUCCESS);
    other.reset();
    EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }));
  }
}

// The simulators end by signal, not by the end of their input.
class Simulators : public CommandLine {
 protected:
  void StartServer() {
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.stopSignal = SIGTERM;
    ASSERT_TRUE(server.start({QUAYHOLD_BIN, "-n" + name, "-i", "-lnone"}, o));
  }
  qhtest::ChildProcess server;
};

TEST_F(Simulators, ServeAfterTheirInputEndsUntilASignal) {
  struct Row {
    const char* program;
    int signal;
  };
  const Row rows[] = {{COUNTER_TARGET, SIGTERM}, {COUNTER_TARGET, SIGINT}, {PCSIM_TARGET, SIGTERM}, {PCSIM_TARGET, SIGINT}};
  setenv("VORN", QUAYHOLD_BIN, 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.program) + (r.signal == SIGTERM ? " SIGTERM" : " SIGINT"));
    // Started before the server, as "Quayhold ... & counter_target ... &"
    // does: it waits for the server.
    qhtest::ChildProcess sim({r.program, "-n" + name, "-p5", "-claim"});
    ASSERT_TRUE(sim.started());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(sim.readLine(), "ready 5");
    // Still serving with its input at end: a client's request is answered.
    std::string out, err;
    if (r.program == std::string(COUNTER_TARGET)) {
      ASSERT_TRUE(sim.writeLine("set fwuver 272"));  // the library's version check is answered at once
      ASSERT_EQ(sim.readLine(), "ok");
      sim.closeStdin();
      EXPECT_EQ(Cli({"-n" + name, "-c0", "-w20000", "status"}, &out, &err), 0) << out << err;
    } else {
      sim.closeStdin();
      EXPECT_EQ(sim.waitExit(std::chrono::milliseconds(300)), -1) << "ended with its input";
      sim.start({r.program, "-n" + name, "-p6"});  // a second one, to be signalled
      ASSERT_EQ(sim.readLine(), "ready 6");
      sim.closeStdin();
    }
    sim.signal(r.signal);
    EXPECT_EQ(sim.waitExit(), 0);
    server.stop();
  }
}

// The server killed under a simulator that serves: it lets the dead
// server go and claims the one started again (nobody touches it), or with
// -endwithserver ends with a line that says so.
TEST_F(Simulators, FollowTheirServerThroughAKillAndARestart) {
  struct Row {
    const char* program;
    bool endWithServer;
  };
  const Row rows[] = {{COUNTER_TARGET, false}, {PCSIM_TARGET, false}, {COUNTER_TARGET, true}, {PCSIM_TARGET, true}};
  setenv("VORN", QUAYHOLD_BIN, 1);
  for (const Row& r : rows) {
    const std::string program = fs::path(r.program).filename();
    SCOPED_TRACE(program + (r.endWithServer ? " -endwithserver" : ""));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<std::string> argv{r.program, "-n" + name, "-p5", "-claim"};
    if (r.endWithServer) argv.push_back("-endwithserver");
    qhtest::ChildOptions o;
    o.captureErrors = true;
    qhtest::ChildProcess sim(argv, o);
    ASSERT_EQ(sim.readLine(), "ready 5");
    if (program == "counter_target") {
      ASSERT_TRUE(sim.writeLine("set fwuver 272"));  // the library's version check is answered at once
      ASSERT_EQ(sim.readLine(), "ok");
    }
    server.kill9();
    if (r.endWithServer) {
      EXPECT_EQ(sim.waitExit(), 0);
      EXPECT_EQ(sim.readAll(), program + ": server " + name + " has gone\n");
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
    // The simulator, connected again, holds PC simulation on the new server.
    VornErrorType e = VORN_ERROR_SUCCESS;
    std::shared_ptr<VornClientType> client(VornConnectLocal(&e, name.c_str(), 6), VornDisconnect);
    ASSERT_TRUE(client) << VornGetErrorString(e);
    EXPECT_TRUE(qhtest::waitUntil(
        [&] {
          VornTlIdType tl{};
          VornTlParametersType params{};
          return VornGetTransportLayer(client.get(), &tl, &params) == VORN_ERROR_SUCCESS &&
                 tl == VORN_TL_PC_SIMULATION && params.ClientPid == 5;
        },
        std::chrono::seconds(10)))
        << "the simulator did not claim the new server";
    if (program == "counter_target") {
      client.reset();
      std::string out, err;
      EXPECT_EQ(Cli({"-n" + name, "-c0", "-w20000", "frequency"}, &out, &err), 0) << out << err;
      EXPECT_NE(out.find("Result_Int: 1000"), std::string::npos) << out;
    } else {
      EXPECT_EQ(VornTestTargetConnection(client.get(), 20000), VORN_ERROR_SUCCESS);
    }
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.waitExit(), 0);
    server.stop();
  }
}

// The server killed while counter_cli waits in its version check: the
// command ends with a line that names the server that has gone, not the
// version request, and does not go on to wait out -w for a request nobody
// can answer (it took three times -w: 24 s here).
TEST_F(Simulators, CounterCliWhoseServerDiesSaysSoAndEnds) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  qhtest::ChildProcess sim({COUNTER_TARGET, "-n" + name, "-p5", "-claim"});
  ASSERT_EQ(sim.readLine(), "ready 5");
  ASSERT_TRUE(sim.writeLine("drop 100"));  // silent: the version check waits
  ASSERT_EQ(sim.readLine(), "ok");
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>cli.err", COUNTER_CLI, "-n" + name, "-c0",
                                "-w8000", "frequency"};
  qhtest::ChildOptions o;
  o.cwd = dir;
  qhtest::ChildProcess cli(argv, o);
  const auto started = std::chrono::steady_clock::now();
  // The updater's version request has reached the instrument.
  ASSERT_TRUE(qhtest::waitUntil([&] {
    sim.writeLine("count 5FFE");
    return sim.readLine() != "0";
  }));
  server.kill9();
  EXPECT_EQ(cli.waitExit(), 2);
  const auto took = std::chrono::steady_clock::now() - started;
  std::stringstream e;
  e << std::ifstream(dir + "/cli.err").rdbuf();
  EXPECT_NE(e.str().find("the port server \"" + name + "\" has gone"), std::string::npos) << e.str();
  EXPECT_EQ(e.str().find("version request"), std::string::npos) << e.str();
  // Generous for a loaded machine; the fault's 24 s stays above it.
  EXPECT_LT(took, std::chrono::seconds(16)) << "waited out -w for a server that has gone";
}

// Started with "&" from an interactive shell (job control on), a simulator
// is a background job on the terminal: it must not be stopped by reading it.
TEST_F(Simulators, ABackgroundJobOnATerminalKeepsServing) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  std::shared_ptr<void> closeMaster(nullptr, [master](void*) { close(master); });
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string tty = ptsname(master);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  // A session of its own with the terminal as its controlling one; the shell
  // with job control puts the simulator in a background process group.
  const std::string script = "set -m; \"$0\" -n" + name + " -p5 -claim > sim.out & echo $!; wait";
  qhtest::ChildOptions o;
  o.cwd = dir;
  qhtest::ChildProcess shell({"/bin/sh", "-c", "exec /usr/bin/setsid --ctty /bin/sh -c '" + script + "' " +
                                                   COUNTER_TARGET + " <" + tty},
                             o);
  const pid_t sim = std::atoi(shell.readLine().c_str());
  ASSERT_GT(sim, 0);
  std::shared_ptr<void> endSim(nullptr, [sim](void*) { kill(sim, SIGKILL); });  // a failed test leaves nothing
  ASSERT_TRUE(qhtest::waitUntil([&] {
    std::ifstream in(dir + "/sim.out");
    std::string line;
    return std::getline(in, line) && line == "ready 5";
  }));
  // Its input cannot be reached: the version check waits out its 3 s.
  std::string out, err;
  EXPECT_EQ(Cli({"-n" + name, "-c0", "-w3000", "status"}, &out, &err), 0) << out << err;
  std::ifstream stat("/proc/" + std::to_string(sim) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  EXPECT_EQ(statLine.substr(statLine.rfind(')') + 2, 1), "S") << "not serving: " << statLine;
  kill(sim, SIGTERM);
  EXPECT_EQ(shell.waitExit(), 0);
}

// Every script of the project (scripts/help.sh, which the others source,
// too) answers -h and --help with its usage and builds, installs or starts
// nothing: the tools it would run first are
// stand-ins here that leave a mark.
TEST_F(CommandLine, ProjectScriptsAnswerHelpWithTheirUsage) {
  const fs::path source = SOURCE_DIR, fake = dir + "/fakebin";
  fs::create_directory(fake);
  for (const char* tool : {"cmake", "apt-get", "sudo", "dpkg-query", "ninja", "ctest"}) {
    std::ofstream(fake / tool) << "#!/bin/sh\necho \"$0 $*\" >> " << dir << "/ran\n";
    fs::permissions(fake / tool, fs::perms::owner_all);
  }
  std::vector<fs::path> scripts;
  for (const fs::path& folder : {source / "scripts", source / "bench"})
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().extension() == ".sh") scripts.push_back(e.path());
  ASSERT_GE(scripts.size(), 12u);
  for (const fs::path& script : scripts) {
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(script.string() + " " + option);
      std::ifstream in(script);
      std::string first;
      std::getline(in, first);  // #!
      std::getline(in, first);
      qhtest::ChildOptions o;
      o.cwd = dir;
      o.captureErrors = true;
      qhtest::ChildProcess p({"/usr/bin/env", "PATH=" + fake.string() + ":/usr/bin:/bin", script.string(), option}, o);
      const std::string out = p.readAll();
      EXPECT_EQ(p.waitExit(), 0) << out;
      EXPECT_EQ(out.substr(0, out.find('\n')), first.substr(2)) << out;
      EXPECT_FALSE(fs::exists(dir + "/ran")) << "it went on to run a tool";
    }
  }
}

}  // namespace
