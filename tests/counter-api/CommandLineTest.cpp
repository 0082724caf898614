// The command-line tools from outside. counter_cli: its help, each bad
// argument named before anything connects or starts, and a port server it
// had to start stopped again. The simulated instrument and target serve
// until SIGTERM or SIGINT whatever their standard input does, and wait for
// a server that is still starting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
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
      {{"-n", "status"}, 64, "", "-n: a server name of 1 to 80 characters"},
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
