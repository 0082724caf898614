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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "Processes.h"
#include "ServerReady.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

// A point where a counter_cli waits (its COUNTER_CLI_HOLD_DIR holds a FIFO
// of the point's name): Reached() once it waits there; it goes on at
// Release(), or when this object goes, so a failed test holds nothing.
class Hold {
 public:
  Hold(const std::string& dir, const std::string& point) : path_(dir + "/" + point) {
    mkfifo(path_.c_str(), 0600);
  }
  ~Hold() {
    Reached();
    Release();
    unlink(path_.c_str());
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Opening the writing end succeeds only while the tool waits to read.
  bool Reached() {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }

  // counter_cli run to its end in the test's folder: exit status, standard
  // output and standard error apart. `env` (NAME=value words) is set for it
  // alone.
  int Cli(const std::vector<std::string>& args, std::string* out, std::string* err,
          const std::vector<std::string>& env = {}, std::uint64_t fileSizeLimit = 0) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>cli.err", "/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(COUNTER_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.fileSizeLimit = fileSizeLimit;
    qhtest::ChildProcess cli(argv, o);
    *out = cli.readAll();
    const int status = cli.waitExit();
    std::stringstream e;
    e << std::ifstream(dir + "/cli.err").rdbuf();
    *err = e.str();
    return status;
  }

  // counter_cli started in the test's folder, its standard error the file
  // `errFile` there; `env` (NAME=value words) is set for it alone.
  void StartCli(qhtest::ChildProcess& cli, const std::vector<std::string>& args, const std::string& errFile,
                const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + errFile, "/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(COUNTER_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.stopSignal = SIGTERM;  // a command ended early stops the server it started
    ASSERT_TRUE(cli.start(argv, o));
  }
  std::string ReadFile(const std::string& file) {
    std::stringstream e;
    e << std::ifstream(dir + "/" + file).rdbuf();
    return e.str();
  }
  // The server of the test's name: its process, 0 when none runs.
  pid_t ServerPid() {
    const std::vector<pid_t> pids = qhtest::processesWithArg("-n" + name);
    return pids.size() == 1 ? pids[0] : 0;
  }
  // The server that a library started (its first argument is "Quayhold"),
  // found beside commands that name it too; 0 when none runs.
  pid_t StartedServerPid() {
    const std::vector<pid_t> named = qhtest::processesWithArg("-n" + name);
    const std::vector<pid_t> servers = qhtest::processesWithArg("Quayhold");
    pid_t found = 0;
    for (pid_t p : named)
      if (std::find(servers.begin(), servers.end(), p) != servers.end()) found = found ? -1 : p;
    return found;
  }
  // The open-file-description record locks that /proc/locks shows on the
  // namespace's file `file`: held, and waited for.
  struct RecordLocks {
    int held = 0;
    int waiting = 0;
  };
  RecordLocks RecordLocksOn(const std::string& file) {
    RecordLocks r;
    struct stat st {};
    if (stat((ns.path() + "/" + file).c_str(), &st) != 0) return r;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
      // "1: OFDLCK ADVISORY  WRITE -1 00:1b:1585 10 10", a waiter with "->"
      std::istringstream words(line);
      const std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      const bool waiting = w.size() > 1 && w[1] == "->";
      const std::size_t k = waiting ? 2 : 1;
      if (w.size() > k + 4 && w[k] == "OFDLCK" && w[k + 4] == id) ++(waiting ? r.waiting : r.held);
    }
    return r;
  }
  // What the descriptors of process `pid` name.
  static std::vector<std::string> OpenFiles(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      names.push_back(fs::read_symlink(e.path(), ec).string());
    return names;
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
      {{"-n", "status"}, 64, "", "-n: the value is missing; write it right after the option, e.g. -nLab"},
      {{"-nfoo/bar", "frequency"}, 64, "", "-n: The server name may not hold a slash"},
      {{"-n" + std::string(81, 'x'), "status"}, 64, "", "-n: The server name has 81 "},
      // A value apart from its option would be taken for the command.
      {{n, "-c", "0", "status"}, 64, "", "-c: write the value right after the option, e.g. -c0\n"},
      {{n, "-w", "5000", "status"}, 64, "", "-w: write the value right after the option, e.g. -w5000\n"},
      {{"-n", "Lab", "status"}, 64, "", "-n: write the value right after the option, e.g. -nLab\n"},
      {{n, "-i", "Bench", "status"}, 64, "", "-i: write the value right after the option, e.g. -iBench\n"},
      {{n, "-c", "status"}, 64, "", "-c: the value is missing; write it right after the option, e.g. -c0\n"},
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

// What keeps an instance from being made is said for what it is, with
// status 3: never as a server that "has gone" where none ran.
TEST_F(CommandLine, CounterCliSaysWhyNoInstanceCouldBeMade) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  // A server program that ends at once, beside the real client library.
  const std::string fake = dir + "/fake";
  fs::create_directory(fake);
  std::ofstream(fake + "/Quayhold") << "#!/bin/sh\nexit 1\n";
  fs::permissions(fake + "/Quayhold", fs::perms::owner_all);
  fs::create_symlink(fs::path(QUAYHOLD_BIN).parent_path().parent_path() / "lib/libCorvane64.so",
                     fake + "/libCorvane64.so");
  const std::string open = dir + "/open-ns";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string mustHold = "VORN must hold the full path of the port server program Quayhold";
  struct Row {
    const char* legend;
    std::vector<std::string> env;
    const std::string err;  // in standard error, beside "no counter instance could be made"
  };
  const Row rows[] = {
      {"VORN names no program", {"VORN=/etc/passwd"}, "VORN=/etc/passwd is not the port server program: " + mustHold},
      {"VORN empty", {"VORN="}, "VORN is set but empty: " + mustHold},
      {"VORN a program with no client library", {"VORN=/bin/true"},
       "did not start; the lines above say why (VORN=/bin/true: if no reason is shown above, " + mustHold},
      {"a server that ends at start", {"VORN=" + fake + "/Quayhold"}, "Failed to start Qvx Quell Port Server: "},
      {"a relative QUAYHOLD_NS_DIR", {"QUAYHOLD_NS_DIR=ns"},
       "the folder of the named objects, ns, cannot be used: it is a relative path; QUAYHOLD_NS_DIR must hold an "
       "absolute path"},
      {"a QUAYHOLD_NS_DIR open to others", {"QUAYHOLD_NS_DIR=" + open},
       "cannot be used: others have access to it (its mode must be 0700)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::string out, err;
    EXPECT_EQ(Cli({"-n" + name, "-c0", "-w20000", "status"}, &out, &err, r.env), 3) << out << err;
    EXPECT_NE(err.find(r.err), std::string::npos) << err;
    EXPECT_NE(err.find("counter_cli: no counter instance could be made\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("has gone"), std::string::npos) << err;
    // Each library line keeps its function and its text apart.
    EXPECT_EQ(err.find("CPortSrvInst::CPortSrvInstF"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(qhtest::serverReady(name));
  }
  EXPECT_FALSE(fs::exists(dir + "/ns")) << "the relative folder was made";
}

// A server that says why it did not start (a file size limit below its
// shared memory, as `ulimit -f 1000` sets): counter_cli's own line points
// at those lines, and names what VORN must hold only as a condition, and
// only where VORN is not the Quayhold beside it.
TEST_F(CommandLine, CounterCliPointsAtTheReasonTheServerGave) {
  // Another Quayhold: a script that runs the real one, beside the client library.
  const std::string other = dir + "/other";
  fs::create_directory(other);
  std::ofstream(other + "/Quayhold") << "#!/bin/sh\nexec " << QUAYHOLD_BIN << " \"$@\"\n";
  fs::permissions(other + "/Quayhold", fs::perms::owner_all);
  fs::create_symlink(fs::path(QUAYHOLD_BIN).parent_path().parent_path() / "lib/libCorvane64.so",
                     other + "/libCorvane64.so");
  ASSERT_EQ(fs::path(COUNTER_CLI).parent_path(), fs::path(QUAYHOLD_BIN).parent_path());
  const std::string didNotStart =
      "counter_cli: the port server \"" + name + "\" did not start; the lines above say why";
  struct Row {
    const char* legend;
    std::string vorn;
    bool condition;
  };
  const Row rows[] = {
      {"VORN the Quayhold beside counter_cli", QUAYHOLD_BIN, false},
      {"VORN another Quayhold", other + "/Quayhold", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::string out, err;
    EXPECT_EQ(Cli({"-n" + name, "-c0", "-w300", "status"}, &out, &err, {"VORN=" + r.vorn}, 1000 * 1024), 3) << err;
    const std::size_t reason = err.find("(file too large)"), line = err.find(didNotStart);
    ASSERT_NE(reason, std::string::npos) << err;
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_LT(reason, line) << err;
    EXPECT_NE(err.find("The file size limit of the server (ulimit -f) is 1024000 bytes"), std::string::npos) << err;
    const std::string condition =
        " (VORN=" + r.vorn + ": if no reason is shown above, VORN must hold the full path of the port server";
    EXPECT_EQ(err.compare(line + didNotStart.size(), condition.size(), condition) == 0, r.condition) << err;
    EXPECT_EQ(err.find("VORN must hold") != std::string::npos, r.condition) << err;
    EXPECT_TRUE(ns.objectFiles().empty()) << ::testing::PrintToString(ns.objectFiles());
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

// Ctrl-C while the library starts the server, while the tool waits for a
// silent instrument (the version check at the start holds the library's
// lock for its 60 s) or for the password: the server the tool started is
// stopped at once, unless another program uses it.
TEST_F(CliOnATerminal, CtrlCStopsTheServerItStartedUnlessAnotherProgramUsesIt) {
  struct Row {
    const char* legend;
    std::vector<std::string> args;
    const char* before;  // what the terminal shows when Ctrl-C is typed (empty: see `connected`)
    bool connected;      // Ctrl-C once the tool's own connection is there, else at the server's first objects
    bool another;        // another program is connected to the server
  };
  const Row rows[] = {
      {"while the server starts", {"-w60000", "temperature"}, "", false, false},
      {"waiting, alone", {"-w60000", "temperature"}, "", true, false},
      {"waiting, another program", {"-w60000", "temperature"}, "", true, true},
      {"at the password prompt", {"-w500", "set", "access", "admin"}, "Password: ", false, false},
  };
  // The tool's liveness object: its instance has connected, and from then
  // on it waits for the instrument.
  const auto toolConnected = [&] {
    for (const std::string& f : ns.objectFiles())
      if (f.rfind(name + "_CH", 0) == 0) return true;
    return false;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    shown.clear();
    ASSERT_NO_FATAL_FAILURE(Start(r.args));
    if (*r.before) {
      ASSERT_TRUE(See(r.before)) << shown;
    } else if (r.connected) {
      ASSERT_TRUE(qhtest::waitUntil(toolConnected));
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

// An instrument slower than the default wait, given -w10000: the version
// check at the start waits as long as the command does, so neither reports
// a time-out.
TEST_F(Simulators, CounterCliWaitsAsLongAsItsWFromTheStart) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  qhtest::ChildProcess sim({COUNTER_TARGET, "-n" + name, "-p5", "-claim"});
  ASSERT_EQ(sim.readLine(), "ready 5");
  for (const char* command : {"set fwuver 272", "delay 2500"}) {
    ASSERT_TRUE(sim.writeLine(command));
    ASSERT_EQ(sim.readLine(), "ok");
  }
  std::string out, err;
  EXPECT_EQ(Cli({"-n" + name, "-c0", "-w10000", "status"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("ErrorCode: MERVO_ERR_NO_ERROR"), std::string::npos) << out;
  EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
  // The updater's version request was answered: nothing asked the counter's.
  ASSERT_TRUE(sim.writeLine("count 7224"));
  EXPECT_EQ(sim.readLine(), "0");
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.waitExit(), 0);
  server.stop();
}

// counter_cli commands that find no server share the one started for them,
// however they overlap: exactly one says it started it, none shows a losing
// server's refusal to start, and once the last has ended no server of
// theirs runs, whichever ended first.
TEST_F(Simulators, CounterClisThatFoundNoServerLeaveNoneRunning) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  enum class Then { AtOnce, WhileTheServerStarts, OnceItServes };
  struct Row {
    const char* legend;
    int commands;
    Then second;
    // The first lives on well after the second has started, and the
    // second after the first has ended: the starter ends first.
    const char* firstWait;
    const char* laterWait;
  };
  const Row rows[] = {
      {"four at once", 4, Then::AtOnce, "-w300", "-w300"},
      {"the second while the server starts", 2, Then::WhileTheServerStarts, "-w700", "-w2000"},
      {"the second once the server serves", 2, Then::OnceItServes, "-w700", "-w2000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    std::vector<std::unique_ptr<qhtest::ChildProcess>> clis;
    for (int k = 0; k < r.commands; ++k) {
      if (k == 1 && r.second == Then::WhileTheServerStarts)
        ASSERT_TRUE(qhtest::waitUntil([&] { return !ns.objectFiles().empty(); }));
      if (k == 1 && r.second == Then::OnceItServes) ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
      clis.push_back(std::make_unique<qhtest::ChildProcess>());
      ASSERT_NO_FATAL_FAILURE(StartCli(*clis.back(),
                                       {"-n" + name, "-iI" + std::to_string(k), "-c0", k == 0 ? r.firstWait : r.laterWait,
                                        "frequency"},
                                       "cli" + std::to_string(k) + ".err"));
    }
    int said = 0;
    for (int k = 0; k < r.commands; ++k) {
      EXPECT_EQ(clis[k]->waitExit(), 2);  // no instrument answers
      const std::string err = ReadFile("cli" + std::to_string(k) + ".err");
      if (err.find("started one for this command") != std::string::npos) ++said;
      EXPECT_EQ(err.find("Failed to start the server"), std::string::npos) << err;
    }
    EXPECT_EQ(said, 1) << "one start took effect";
    EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }))
        << "a server of theirs still runs: " << ::testing::PrintToString(ns.objectFiles());
    EXPECT_TRUE(qhtest::waitUntil([&] { return ServerPid() == 0; }));
  }
}

// A server that ran before them is never theirs to stop.
TEST_F(Simulators, CounterClisLeaveAServerThatRanBeforeThemRunning) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  std::vector<std::unique_ptr<qhtest::ChildProcess>> clis;
  for (int k = 0; k < 3; ++k) {
    clis.push_back(std::make_unique<qhtest::ChildProcess>());
    ASSERT_NO_FATAL_FAILURE(StartCli(*clis.back(), {"-n" + name, "-iI" + std::to_string(k), "-c0", "-w300", "frequency"},
                                     "cli" + std::to_string(k) + ".err"));
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(clis[k]->waitExit(), 2);
    const std::string err = ReadFile("cli" + std::to_string(k) + ".err");
    EXPECT_EQ(err.find("started one"), std::string::npos) << err;
  }
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(qhtest::serverReady(name)) << "the server that ran before them was stopped";
  server.stop();
}

// A command that joins while a member ends: however the two meet, the
// member's end either counts the joining command's connection and leaves
// the server to it, or stops the server before the join looks for it, and
// the join then waits the stopped server out and starts a new one. Each
// command is held at named points so that the steps meet in that order:
// the join between its look for the server and its connection while the
// member's end comes, the join arriving while the member's end decides, or
// once the member's end has stopped the server, which is still there.
TEST_F(CommandLine, ACounterCliThatJoinsWhileAMemberEndsSharesOrStartsAServer) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  struct Row {
    const char* legend;
    // "end": before its end's turn; "ending": holding it; "stopped": its
    // end has stopped the server
    const char* memberHeldAt;
    bool serverStaysForTheJoin;
  };
  const Row rows[] = {
      {"the member ends while the join connects", "end", true},
      {"the join comes while the member's end decides", "ending", false},
      {"the join comes once the member's end has stopped the server", "stopped", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    const std::string holdM = dir + "/hold-member", holdJ = dir + "/hold-join";
    fs::create_directories(holdM);
    fs::create_directories(holdJ);
    const bool stopped = std::strcmp(r.memberHeldAt, "stopped") == 0;
    Hold memberEnd(holdM, r.memberHeldAt), joinConnect(holdJ, "connect"), joinEnd(holdJ, "end");
    // Where the member stops its server, the server is seen before.
    std::optional<Hold> memberBefore;
    if (stopped) memberBefore.emplace(holdM, "end");
    Hold& firstHold = stopped ? *memberBefore : memberEnd;
    qhtest::ChildProcess member, join;
    ASSERT_NO_FATAL_FAILURE(StartCli(member, {"-n" + name, "-iM", "-c0", "-w300", "frequency"}, "member.err",
                                     {"COUNTER_CLI_HOLD_DIR=" + holdM}));
    ASSERT_TRUE(qhtest::waitUntil([&] { return firstHold.Reached() || !member.running(); })) << ReadFile("member.err");
    ASSERT_TRUE(member.running()) << ReadFile("member.err");
    const pid_t first = StartedServerPid();
    ASSERT_GT(first, 0);
    if (stopped) {
      firstHold.Release();
      ASSERT_TRUE(qhtest::waitUntil([&] { return memberEnd.Reached() || !member.running(); }))
          << ReadFile("member.err");
      ASSERT_TRUE(member.running()) << "the member's end stopped no server: " << ReadFile("member.err");
    }
    ASSERT_NO_FATAL_FAILURE(StartCli(join, {"-n" + name, "-iJ", "-c0", "-w300", "frequency"}, "join.err",
                                     {"COUNTER_CLI_HOLD_DIR=" + holdJ}));
    // The join has looked for the server, or waits for the member's turn.
    ASSERT_TRUE(qhtest::waitUntil([&] { return joinConnect.Reached() || RecordLocksOn(".cligroup").waiting > 0; }));
    // The member outlives the service of the server it stopped: a join that
    // came later than this one would find it in the group all the same.
    if (stopped)
      EXPECT_TRUE(qhtest::waitUntil([&] { return !qhtest::serverReady(name); }))
          << "the member's end left its server serving";
    memberEnd.Release();
    // The member's end has decided, or waits for the join's turn.
    ASSERT_TRUE(qhtest::waitUntil([&] {
      return !member.running() || (r.serverStaysForTheJoin && RecordLocksOn(".cligroup").waiting > 0);
    }));
    ASSERT_TRUE(qhtest::waitUntil([&] { return joinConnect.Reached() || !join.running(); }));
    joinConnect.Release();
    ASSERT_TRUE(qhtest::waitUntil([&] { return joinEnd.Reached() || !join.running(); }));
    EXPECT_TRUE(join.running()) << "the join ended early: " << ReadFile("join.err");
    const pid_t serving = StartedServerPid();
    EXPECT_TRUE(qhtest::serverReady(name));
    if (r.serverStaysForTheJoin) {
      EXPECT_EQ(serving, first) << "the member's end stopped the server the join uses";
    } else {
      EXPECT_GT(serving, 0);
      EXPECT_NE(serving, first) << "the join uses the server the member's end stopped";
      EXPECT_NE(ReadFile("join.err").find("started one for this command"), std::string::npos) << ReadFile("join.err");
    }
    joinEnd.Release();
    EXPECT_EQ(member.waitExit(), 2);  // no instrument answers either
    EXPECT_EQ(join.waitExit(), 2);
    const std::string joinErr = ReadFile("join.err");
    EXPECT_EQ(joinErr.find("Failed to"), std::string::npos) << joinErr;
    EXPECT_EQ(joinErr.find("has gone"), std::string::npos) << joinErr;
    EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }))
        << "a server of theirs still runs: " << ::testing::PrintToString(ns.objectFiles());
  }
}

// The last command's end asks its server for the count and the stop; a
// server that stops answers nothing more and lets go of its memory a little
// later, so such a request may wait while the server goes. Held so (the
// server frozen when the command's end begins, killed once the end's first
// request waits), the command ends once the server has gone, with the
// confirm's status and no word of a server that has gone, and leaves the
// name to the next server, which then leaves nothing.
TEST_F(CommandLine, ACounterCliWhoseEndWaitsOnAServerThatGoesEndsWithIt) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  const std::string hold = dir + "/hold";
  fs::create_directories(hold);
  Hold ending(hold, "ending");
  qhtest::ChildProcess cli;
  ASSERT_NO_FATAL_FAILURE(StartCli(cli, {"-n" + name, "-c0", "-w300", "status"}, "cli.err",
                                   {"COUNTER_CLI_HOLD_DIR=" + hold}));
  ASSERT_TRUE(qhtest::waitUntil([&] { return ending.Reached() || !cli.running(); })) << ReadFile("cli.err");
  ASSERT_TRUE(cli.running()) << ReadFile("cli.err");
  const pid_t server = StartedServerPid();
  ASSERT_GT(server, 0);
  {
    plat::SharedMemory shm;
    ASSERT_EQ(plat::SharedMemory::open(name, shm), plat::Err::Ok);
    auto requests = [&] {
      return std::atomic_ref<std::uint32_t>(static_cast<VornShmHeaderType*>(shm.data())->RequestCounter).load();
    };
    const std::uint32_t before = requests();
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    ending.Release();
    ASSERT_TRUE(qhtest::waitUntil([&] { return requests() != before || !cli.running(); })) << ReadFile("cli.err");
    EXPECT_TRUE(cli.running()) << "the end asked nothing: " << ReadFile("cli.err");
    kill(server, SIGKILL);
  }
  EXPECT_EQ(cli.waitExit(), 2) << ReadFile("cli.err");
  const std::string err = ReadFile("cli.err");
  EXPECT_EQ(err.find("has gone"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to"), std::string::npos) << err;
  qhtest::ChildOptions o;
  o.cwd = dir;
  o.stopSignal = SIGTERM;
  qhtest::ChildProcess next({QUAYHOLD_BIN, "-n" + name, "-i", "-lnone"}, o);
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name) || !next.running(); }));
  EXPECT_TRUE(next.running()) << "the killed server's name was not free";
  next.stop();
  EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }))
      << ::testing::PrintToString(ns.objectFiles());
}

// The group's record locks lie on a file of its own, which no flock meets
// (the namespace's lock file is flocked): 0600, and left for the next
// commands when the last has ended.
TEST_F(CommandLine, CounterClisFindEachOtherOnAFileOfTheirOwn) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  const std::string hold = dir + "/hold";
  fs::create_directories(hold);
  Hold end(hold, "end");
  qhtest::ChildProcess cli;
  ASSERT_NO_FATAL_FAILURE(StartCli(cli, {"-n" + name, "-c0", "-w300", "status"}, "cli.err",
                                   {"COUNTER_CLI_HOLD_DIR=" + hold}));
  ASSERT_TRUE(qhtest::waitUntil([&] { return end.Reached() || !cli.running(); })) << ReadFile("cli.err");
  EXPECT_EQ(RecordLocksOn(".nslock").held, 0) << "record locks on the flocked namespace lock";
  EXPECT_GT(RecordLocksOn(".cligroup").held, 0);
  end.Release();
  EXPECT_EQ(cli.waitExit(), 2);
  EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }));
  struct stat st {};
  ASSERT_EQ(lstat((ns.path() + "/.cligroup").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A server stopped or killed under a waiting command: the command ends with
// 2 as soon as it sees it and lets go of everything it held of it, so once
// both have ended the namespace holds nothing of the server.
TEST_F(Simulators, CounterCliWhoseServerGoesLeavesNothingOfIt) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "stopped" : "killed");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
    qhtest::ChildProcess cli;
    ASSERT_NO_FATAL_FAILURE(StartCli(cli, {"-n" + name, "-w20000", "status"}, "cli.err"));
    // Its liveness object: the instance has connected and waits.
    ASSERT_TRUE(qhtest::waitUntil([&] {
      for (const std::string& f : ns.objectFiles())
        if (f.rfind(name + "_CH", 0) == 0) return true;
      return false;
    }));
    server.signal(sig);
    EXPECT_EQ(cli.waitExit(), 2);
    EXPECT_NE(ReadFile("cli.err").find("the port server \"" + name + "\" has gone"), std::string::npos)
        << ReadFile("cli.err");
    server.waitExit();
    EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }))
        << "left behind: " << ::testing::PrintToString(ns.objectFiles());
  }
}

// A server that the counter library starts (through VornStartServer) writes
// to its caller's standard error only while it starts, and then lets go of
// it: once the caller has ended, nothing holds the caller's file. A server
// run directly keeps its standard error.
TEST_F(Simulators, AStartedServerLetsGoOfItsCallersStandardError) {
  setenv("VORN", QUAYHOLD_BIN, 1);
  qhtest::ChildProcess cli;
  ASSERT_NO_FATAL_FAILURE(StartCli(cli, {"-n" + name, "-w2000", "status"}, "cli.err"));
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  // Another program keeps the server running after the command.
  VornErrorType e = VORN_ERROR_SUCCESS;
  std::shared_ptr<VornClientType> other(VornConnectLocal(&e, name.c_str(), 7), VornDisconnect);
  ASSERT_TRUE(other) << VornGetErrorString(e);
  EXPECT_EQ(cli.waitExit(), 2);
  EXPECT_NE(ReadFile("cli.err").find("started one for this command"), std::string::npos) << ReadFile("cli.err");
  const pid_t started = ServerPid();
  ASSERT_NE(started, 0);
  const std::string errFile = fs::canonical(dir + "/cli.err").string();
  for (const std::string& f : OpenFiles(started)) EXPECT_NE(f, errFile) << "the started server holds it";
  EXPECT_EQ(VornStopServer(other.get()), VORN_ERROR_SUCCESS);
  other.reset();
  EXPECT_TRUE(qhtest::waitUntil([&] { return ns.objectFiles().empty(); }));

  qhtest::ChildProcess direct;
  qhtest::ChildOptions o;
  o.cwd = dir;
  o.stopSignal = SIGTERM;
  ASSERT_TRUE(direct.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>server.err", QUAYHOLD_BIN, "-n" + name, "-i",
                            "-lnone"},
                           o));
  ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); }));
  const std::vector<std::string> files = OpenFiles(direct.pid());
  EXPECT_NE(std::find(files.begin(), files.end(), fs::canonical(dir + "/server.err").string()), files.end())
      << "a server run directly lost its standard error";
  direct.stop();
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
