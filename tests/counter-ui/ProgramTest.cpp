// The Pellow program from outside: without a display it says so and ends
// with status 1; an empty -psn= keeps the stored port server name.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

class PellowProgramRun : public ::testing::Test {
 protected:
  void TearDown() override { program.stop(); }

  // Pellow with this environment (through env(1), so the test's own stays
  // as it is); no port server can be started.
  void Start(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                  "XDG_CONFIG_HOME=" + dir, "XDG_RUNTIME_DIR=" + dir, "VORN=/nonexistent/Quayhold"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(PELLOW_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    qhtest::ChildOptions o;
    o.cwd = dir;
    o.captureErrors = true;
    o.stopSignal = SIGTERM;
    ASSERT_TRUE(program.start(argv, o));
  }

  qhtest::TestNamespace ns{"pellow-run"};
  qhtest::TempDir temp{"pellow-run"};
  const std::string dir = temp.path();
  qhtest::ChildProcess program;
};

TEST_F(PellowProgramRun, WithoutADisplayItSaysSoAndEndsWithStatus1) {
  struct Row {
    const char* legend;
    std::vector<std::string> env;
  };
  // Xvfb takes the lowest free display number: this one stays free.
  const Row rows[] = {{"no display variable", {}}, {"a display that is not there", {"DISPLAY=:59999"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    ASSERT_NO_FATAL_FAILURE(Start(r.env, {}));
    const std::string out = program.readAll();
    EXPECT_EQ(program.waitExit(), 1) << out;
    EXPECT_NE(out.find("Pellow: no display to open its window on"), std::string::npos) << out;
  }
}

TEST_F(PellowProgramRun, AnEmptyServerOptionKeepsTheStoredName) {
  const std::string stored = "Stored" + std::to_string(getpid());
  for (const char* option : {"-psn=", "/psn="}) {
    SCOPED_TRACE(option);
    fs::create_directories(dir + "/Qvx");
    std::ofstream(dir + "/Qvx/Pellow.conf") << "[General]\nCurInstName=Pell\nCurInstPortSrvName=" << stored << "\n";
    ASSERT_NO_FATAL_FAILURE(Start({"QT_QPA_PLATFORM=offscreen"}, {option}));
    // The start got as far as looking for the port server (none can be
    // started here), which ends the program with the fatal box.
    const std::string out = program.readAll();
    EXPECT_EQ(program.waitExit(), 1) << out;
    ASSERT_NE(out.find("Could not find or start port server!"), std::string::npos) << out;
    program.stop();
    std::stringstream conf;
    conf << std::ifstream(dir + "/Qvx/Pellow.conf").rdbuf();
    EXPECT_NE(conf.str().find("CurInstPortSrvName=" + stored + "\n"), std::string::npos) << conf.str();
  }
}

}  // namespace

namespace {

// The build lists these tests to register them: a listing runs none and
// starts no X server (whose start the entry announces with "window tests
// on").
TEST(PellowWindowTestsListing, StartsNoXServer) {
  qhtest::ChildOptions o;
  o.captureErrors = true;
  qhtest::ChildProcess listing({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_list_tests"}, o);
  ASSERT_TRUE(listing.started());
  const std::string out = listing.readAll();
  EXPECT_EQ(listing.waitExit(), 0) << out;
  EXPECT_NE(out.find("PellowWindowTestsListing."), std::string::npos) << out;
  EXPECT_EQ(out.find("window tests on"), std::string::npos) << out;
}

}  // namespace

namespace {

// A -psn= name that no server can bear is stored all the same and ends that
// start; the next plain start does not use it: it says so in one line,
// takes the default name, and stores that instead.
TEST_F(PellowProgramRun, AStoredNameNoServerCanBearIsNotUsedAgain) {
  ASSERT_NO_FATAL_FAILURE(Start({"QT_QPA_PLATFORM=offscreen"}, {"-psn=a/b"}));
  std::string out = program.readAll();
  EXPECT_EQ(program.waitExit(), 1) << out;
  program.stop();
  const auto stored = [&] {
    std::stringstream conf;
    conf << std::ifstream(dir + "/Qvx/Pellow.conf").rdbuf();
    return conf.str();
  };
  EXPECT_NE(stored().find("CurInstPortSrvName=a/b\n"), std::string::npos) << stored();

  ASSERT_NO_FATAL_FAILURE(Start({"QT_QPA_PLATFORM=offscreen"}, {}));
  out = program.readAll();
  EXPECT_EQ(program.waitExit(), 1) << out;  // no server can be started here
  const std::string note =
      "Pellow: The stored port server name \"a/b\" cannot name a server (the server name may not hold a slash";
  const auto at = out.find(note);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("this start uses the default name \"Quayhold\".\n", at), std::string::npos) << out;
  EXPECT_EQ(out.find(note, at + 1), std::string::npos) << "said once: " << out;
  EXPECT_NE(stored().find("CurInstPortSrvName=Quayhold\n"), std::string::npos) << stored();
}

}  // namespace
