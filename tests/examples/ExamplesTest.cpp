// The example programs of examples/ run against a real server in a private
// namespace: the C client sends a packet to itself through the loopback
// transport and prints it when its wait on its events ends (or names the
// transport that kept it from coming back); the counter client measures
// the simulated instrument's frequency.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ChannelHost.h"
#include "ChildProcess.h"
#include "Corvane.h"
#include "Deadline.h"
#include "Processes.h"
#include "ServerReady.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

class Examples : public ::testing::Test {
 protected:
  // Quayhold under `name` in the work folder, with its ini file's settings
  // (none: -i) and no message log.
  void StartServer(const std::string& ini) {
    std::vector<std::string> argv{QUAYHOLD, "-n" + name, "-lnone"};
    if (ini.empty())
      argv.push_back("-i");
    else
      std::ofstream(work.path() + "/Quayhold.ini") << ini;
    qhtest::ChildOptions o;
    o.cwd = work.path();
    o.stopSignal = SIGTERM;
    ASSERT_TRUE(server.start(argv, o));
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(name); })) << "the server did not start";
  }

  // Runs an example to its end: its status, with its output in *out.
  int Run(const std::vector<std::string>& argv, std::string* out) {
    qhtest::ChildOptions o;
    o.cwd = work.path();
    o.captureErrors = true;
    qhtest::ChildProcess p(argv, o);
    if (!p.started()) return -1;
    *out = p.readAll(std::chrono::minutes(2));
    return p.waitExit(std::chrono::minutes(2));
  }

  qhtest::TestNamespace ns{"examples"};
  qhtest::TempDir work{"examples"};
  const std::string name = "QhExample" + std::to_string(getpid());
  qhtest::ChildProcess server, instrument;
};

TEST_F(Examples, CClientGetsItsPacketBackThroughLoopback) {
  ASSERT_NO_FATAL_FAILURE(StartServer("[TransportLayer]\r\nType=4\r\n"));
  std::string out;
  ASSERT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 0) << out;
  // Program id 0x81 (the first the server gives), the id byte, the task id
  // 0x11 and "hello".
  EXPECT_EQ(out, "program id 129 got 7 bytes: 81 11 68 65 6C 6C 6F\n");
}

TEST_F(Examples, CClientSaysWhenNoServerRunsOrNoAnswerComes) {
  std::string out;
  EXPECT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 1);
  EXPECT_NE(out.find("VORN_ERROR_SERVER_NOT_FOUND"), std::string::npos) << out;
  // With another transport than loopback nothing answers: the client's
  // wait ends with its time-out, and it names the transport the server
  // runs, also one a client set in place of the ini file's.
  ASSERT_NO_FATAL_FAILURE(StartServer("[TransportLayer]\r\nType=0\r\n"));
  const std::string noAnswer = "client: nothing came back within 5 s (VORN_ERROR_NO_DATA). Server " + name + " runs\n";
  const std::string returns = ". The packet returns to its sender only through the loopback\n";
  EXPECT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 1);
  EXPECT_NE(out.find(noAnswer + "transport 0 (disabled)" + returns), std::string::npos) << out;
  {
    VornErrorType err = VORN_ERROR_SUCCESS;
    VornClientType* c = VornConnectLocal(&err, name.c_str(), 0x30);
    ASSERT_NE(c, nullptr) << VornGetErrorString(err);
    VornTlParametersType p{};
    p.ClientPid = 0x31;  // a target that never connects
    EXPECT_EQ(VornSetTransportLayer(c, VORN_TL_PC_SIMULATION, &p), VORN_ERROR_SUCCESS);
    VornDisconnect(c);
  }
  EXPECT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 1);
  EXPECT_NE(out.find(noAnswer + "transport 5 (PC simulation)" + returns), std::string::npos) << out;
  // A server that does not say which transport it runs: the client says
  // what to check.
  server.stop();
  {
    ChannelHost host{VORN_TL_DISABLED};
    ASSERT_EQ(host.Start(name), 0);
    host.HoldTransportLayerAnswers(true);
    EXPECT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 1);
    host.Stop();
  }
  EXPECT_NE(out.find("client: nothing came back within 5 s (VORN_ERROR_NO_DATA). The packet returns to its\n"
                     "sender only through the loopback transport: check that server " +
                     name + " runs with\nType=4 in [TransportLayer]"),
            std::string::npos)
      << out;
  // A folder of the named objects others may enter: the client library
  // says so, beside the "not found" the program hears.
  ASSERT_EQ(chmod(ns.path().c_str(), 0755), 0);
  EXPECT_EQ(Run({CLIENT_EXAMPLE, name}, &out), 1);
  chmod(ns.path().c_str(), 0700);
  EXPECT_NE(out.find("Corvane: the folder of the named objects, " + ns.path() +
                     ", cannot be used: others have access to it (its mode must be 0700)\n"),
            std::string::npos)
      << out;
}

// Help is no server name: it prints the usage and connects nowhere (the
// counter client, with VORN set, would start a server of that name, which
// leaves its message log "--help_msg.txt" in the folder); an unknown option
// or a second argument is refused with the usage.
TEST_F(Examples, ExamplesHelpAndWrongArguments) {
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"-x"}, 64}, {{"--bogus"}, 64}, {{name, "extra"}, 64}};
  setenv("VORN", QUAYHOLD, 1);
  for (const auto& [program, usage] : {std::pair{CLIENT_EXAMPLE, "usage: client [server name]\n"},
                                       std::pair{COUNTER_EXAMPLE, "usage: counter_client [server name]\n"}})
    for (const Row& row : rows) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      std::string out;
      EXPECT_EQ(Run(argv, &out), row.status) << program << " " << row.args[0];
      EXPECT_EQ(out.rfind(usage, 0), 0u) << program << " " << row.args[0] << ": " << out;
      EXPECT_EQ(out.find("connect"), std::string::npos) << program << " " << row.args[0] << ": " << out;
    }
  unsetenv("VORN");
  EXPECT_TRUE(ns.empty());
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// With no server of the name the library starts one, nothing plays the
// instrument there: the client says what the status means and what to
// check, and the server it started ends with it.
TEST_F(Examples, CounterClientStopsTheServerItStartedAndSaysWhatToCheck) {
  setenv("VORN", QUAYHOLD, 1);
  std::string out;
  const int status = Run({COUNTER_EXAMPLE, name}, &out);
  unsetenv("VORN");
  const bool ended = qhtest::waitUntil([&] { return qhtest::processesWithArg("-n" + name).empty(); });
  for (pid_t p : qhtest::processesWithArg("-n" + name)) kill(p, SIGKILL);
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(ended) << "the server the example started still runs";
  EXPECT_NE(out.find("MERVO_ERR_TIMEOUT (3)"), std::string::npos) << out;
  // The wait it names is the one it took: the version check's two requests.
  EXPECT_NE(out.find("answered neither of its two version requests, 5 s each (10 s in all)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("counter_target -n" + name + " -p5 -claim"), std::string::npos) << out;
  // Without VORN nothing can be started: the library's reason and the hint.
  EXPECT_EQ(Run({COUNTER_EXAMPLE, name}, &out), 1);
  EXPECT_NE(out.find("VORN environment variable not defined"), std::string::npos) << out;
  EXPECT_NE(out.find("Check that VORN holds the full path of the Quayhold program"), std::string::npos) << out;
}

TEST_F(Examples, CounterClientMeasuresTheSimulatedInstrument) {
  ASSERT_NO_FATAL_FAILURE(StartServer(""));
  qhtest::ChildOptions o;
  o.cwd = work.path();
  o.stopSignal = SIGTERM;
  ASSERT_TRUE(instrument.start({COUNTER_TARGET, "-n" + name, "-p5", "-claim"}, o));
  ASSERT_EQ(instrument.readLine(), "ready 5");
  setenv("VORN", QUAYHOLD, 1);
  std::string out;
  const int status = Run({COUNTER_EXAMPLE, name}, &out);
  unsetenv("VORN");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("frequency 1000.250000000 Hz\n"), std::string::npos) << out;
  // Not its server, and not its last program: it still runs.
  EXPECT_TRUE(qhtest::serverReady(name));
}

// Every simulator prints its usage for help and ends (0) before it looks for
// a server or publishes anything; a wrong option is named, with the usage.
TEST_F(Examples, SimulatorsHelpAndWrongOptions) {
  const std::pair<const char*, const char*> sims[] = {
      {COUNTER_TARGET, "counter_target"}, {PCSIM_TARGET, "pcsim_target"}, {UART_TARGET, "uart_target"},
      {HID_TARGET, "hid_target"},         {TCP_TARGET, "tcp_target"},     {USB_TARGET, "usb_target"}};
  for (const auto& [path, sim] : sims) {
    const std::string usage = std::string("usage: ") + sim + " ";
    for (const char* help : {"-h", "--help"}) {
      std::string out;
      EXPECT_EQ(Run({path, help}, &out), 0) << sim << " " << help;
      EXPECT_EQ(out.rfind(usage, 0), 0u) << sim << " " << help << ": " << out;
    }
    std::string out;
    EXPECT_EQ(Run({path, "--bogus"}, &out), 2) << sim;
    EXPECT_EQ(out.rfind(std::string(sim) + ": unknown option --bogus\n" + usage, 0), 0u) << sim << ": " << out;
  }
  EXPECT_TRUE(ns.empty());
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

}  // namespace
