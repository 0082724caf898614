// Every script of the project (scripts/*.sh, bench/run.sh, bench/*/run.sh)
// refuses an argument that is neither a documented option nor a documented
// operand: its usage on standard error, status 64, and nothing else done.
// The scripts run from a copy of themselves, with stand-ins first on PATH
// for every tool they would start (cmake, ctest, apt-get, ...), each of
// which leaves a mark: a refused call leaves no mark and no new file, an
// accepted one (the control rows) reaches a stand-in. The main job runs so
// too, its build a stand-in's and its programs this build's, to show what
// it leaves running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Processes.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

const char* const kStandIns[] = {"apt-get", "sudo", "dpkg-query", "cmake", "ctest", "ninja", "clang", "clang++",
                                 "taskset", "stress-ng", "runuser", "useradd", "userdel", "setfacl", "getfacl"};

std::string ReadFile(const fs::path& f) {
  std::ifstream in(f);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path under `dir`: what a run added shows here.
std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.insert(fs::relative(e.path(), dir));
  return paths;
}

// The first line of a script's opening comment: the start of its usage.
std::string UsageStart(const fs::path& script) {
  std::ifstream in(script);
  std::string line;
  std::getline(in, line);  // #!
  std::getline(in, line);
  return line.size() > 2 ? line.substr(2) : line;
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src = SOURCE_DIR;
    fs::create_directories(tree / "scripts");
    fs::create_directories(tree / "bench");
    for (const auto& e : fs::directory_iterator(src / "scripts"))
      if (e.path().extension() == ".sh") fs::copy(e.path(), tree / "scripts");
    fs::copy(src / "bench/run.sh", tree / "bench/run.sh");
    fs::create_directories(tree / "bench/support");
    for (const auto& e : fs::directory_iterator(src / "bench/support"))
      if (e.path().extension() == ".sh") fs::copy(e.path(), tree / "bench/support");
    for (const auto& e : fs::directory_iterator(src / "bench"))
      if (fs::exists(e.path() / "run.sh")) {
        fs::create_directories(tree / "bench" / e.path().filename());
        fs::copy(e.path() / "run.sh", tree / "bench" / e.path().filename() / "run.sh");
      }
    for (const auto& e : fs::directory_iterator(src / "fuzz/corpus"))
      if (e.is_directory()) fs::create_directories(tree / "fuzz/corpus" / e.path().filename());
    fs::create_directories(standIns);
    for (const char* tool : kStandIns) {
      std::ofstream(standIns / tool) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$QH_MARK\"\nexit 0\n";
      fs::permissions(standIns / tool, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
  }

  struct Result {
    int status;
    std::string out, err, marks;
    bool treeChanged;
  };

  // The command line that runs a script of the copy with the stand-ins.
  std::vector<std::string> Command(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "PATH=" + standIns.string() + ":/usr/bin:/bin",
                                  "QH_MARK=" + mark.string(),
                                  "/bin/sh",
                                  "-c",
                                  "exec \"$0\" \"$@\" 2>\"$QH_MARK.err\"",
                                  (tree / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Result Run(const std::string& script, const std::vector<std::string>& args) {
    const std::set<std::string> before = Tree(tree);
    fs::remove(mark);
    qhtest::ChildOptions o;
    o.cwd = tree.string();
    qhtest::ChildProcess p(Command(script, args), o);
    Result r;
    r.out = p.readAll(std::chrono::minutes(2));
    r.status = p.waitExit(std::chrono::minutes(2));
    r.err = ReadFile(mark.string() + ".err");
    r.marks = ReadFile(mark);
    fs::remove(mark.string() + ".err");
    r.treeChanged = Tree(tree) != before;
    return r;
  }

  qhtest::TempDir temp{"scripts"};
  const fs::path tree = fs::path(temp.path()) / "tree", standIns = fs::path(temp.path()) / "standins",
                 mark = fs::path(temp.path()) / "mark";
};

TEST_F(Scripts, WrongArgumentsAreRefusedWithTheUsageAndNothingRuns) {
  struct Row {
    const char* script;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"scripts/build.sh", {"--bogus"}},
      {"scripts/build.sh", {"extra"}},
      {"scripts/test.sh", {"--bogus"}},
      {"scripts/run.sh", {"--kep"}},
      {"scripts/run.sh", {"--keep", "extra"}},
      {"scripts/deps.sh", {"--bogus"}},
      {"scripts/deps.sh", {"cksfv", "-y"}},
      {"scripts/fuzz.sh", {"abc"}},
      {"scripts/fuzz.sh", {"0"}},
      {"scripts/fuzz.sh", {"10", "no_such_target"}},
      {"scripts/fuzz.sh", {"10", "../fuzz"}},
      {"scripts/sanitize.sh", {}},
      {"scripts/sanitize.sh", {"memory"}},
      {"scripts/sanitize.sh", {"--bogus"}},
      {"scripts/repeat-check.sh", {"-t"}},
      {"scripts/repeat-check.sh", {"-t", "many"}},
      {"scripts/repeat-check.sh", {"-l", "disk"}},
      {"scripts/repeat-check.sh", {"-c", "all"}},
      {"scripts/repeat-check.sh", {"extra"}},
      {"scripts/unprivileged.sh", {"--bogus"}},
      {"scripts/help.sh", {"--bogus"}},
      {"bench/support/build-folder.sh", {"--bogus"}},
      {"bench/run.sh", {"no_bench"}},
      {"bench/channel/run.sh", {"--flood"}},
      {"bench/socket/run.sh", {"--flod"}},
      {"bench/socket/run.sh", {"build", "--flood", "second"}},
      {"bench/scale/run.sh", {"--clients"}},
      {"bench/scale/run.sh", {"--threads", "2"}},
      {"bench/usb/run.sh", {"-x"}},
      {"bench/router/run.sh", {"--fast"}},
      {"bench/wait/run.sh", {"--load"}},
      {"bench/wait/run.sh", {"--loaded"}},
      {"bench/socket/run.sh", {"--log-growth", "x", "y"}},
      {"bench/checker/run.sh", {"--small", "many"}},
      {"bench/checker/run.sh", {"--fast"}},
  };
  for (const Row& row : rows) {
    std::string legend = row.script;
    for (const std::string& a : row.args) legend += " '" + a + "'";
    SCOPED_TRACE(legend);
    const Result r = Run(row.script, row.args);
    EXPECT_EQ(r.status, 64) << r.out << r.err;
    EXPECT_NE(r.err.find(UsageStart(tree / row.script)), std::string::npos) << "no usage on standard error:\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.marks, "") << "the refused call ran tools";
    EXPECT_FALSE(r.treeChanged) << "the refused call made files";
  }
}

// Controls: known arguments, options in any order, reach the stand-ins, so
// the refusals above are not a stand-in that never ran. (--help is tested
// with the command-line tests of every script.)
TEST_F(Scripts, KnownArgumentsInAnyOrderReachTheTools) {
  struct Row {
    const char* script;
    std::vector<std::string> args;
    const char* reached;  // a mark the run leaves
  };
  const Row rows[] = {
      {"scripts/deps.sh", {"cksfv", "libfoo1:i386"}, "dpkg-query"},
      {"scripts/fuzz.sh", {"5"}, "cmake -S . -B build-fuzz"},
      {"bench/socket/run.sh", {"--flood"}, "cmake -S"},
      {"bench/socket/run.sh", {"--flood", "elsewhere"}, "-B elsewhere"},
      {"bench/scale/run.sh", {"--clients", "2,10", "elsewhere", "--seconds", "1"}, "--target scale_bench"},
      {"bench/router/run.sh", {"--log", "elsewhere"}, "--target router_bench"},
      {"bench/wait/run.sh", {"--load", "2", "elsewhere"}, "--target wait_bench"},
      {"bench/channel/run.sh", {"elsewhere", "--round-trip"}, "--target channel_bench"},
      {"bench/socket/run.sh", {"--log-growth", "5", "elsewhere"}, "-B elsewhere"},
      {"bench/socket/run.sh", {"--log-growth", "elsewhere"}, "-B elsewhere"},
      {"scripts/sanitize.sh", {"thread", "-R", "Channel"}, "ctest --test-dir build-tsan"},
  };
  for (const Row& row : rows) {
    std::string legend = row.script;
    for (const std::string& a : row.args) legend += " '" + a + "'";
    SCOPED_TRACE(legend);
    const Result r = Run(row.script, row.args);
    EXPECT_NE(r.status, 64) << r.err;
    EXPECT_NE(r.marks.find(row.reached), std::string::npos) << "marks:\n" << r.marks << "\nerrors:\n" << r.err;
  }
}

// A benchmark given a build folder someone else configured (scripts/build.sh's
// build/, say) leaves its configuration as it is: it builds there as it is,
// or, when it needs settings of its own, refuses before it installs or builds
// anything and names the folder to give. A folder not configured yet becomes
// the benchmark's own, a Release build. Each prints the build type of what
// it measured, taken from the folder.
TEST_F(Scripts, BenchmarksLeaveAFolderTheyDidNotConfigureAsItIs) {
  // The lines of a cache that matter here, as each configuration leaves them.
  const std::string scriptsBuild = "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nQH_ONLY:STRING=\n";
  const std::string checkerOwn = "CMAKE_BUILD_TYPE:STRING=Release\nQH_ONLY:STRING=platform;contracts;checker\n";
  struct Row {
    const char* script;
    std::string cache;     // of the folder "build"; empty: none
    const char* folder;    // the folder given
    bool refused;
    std::vector<std::string> marks;  // what the run reaches (none when refused)
    const char* said;      // on its output (standard error when refused)
  };
  const Row rows[] = {
      {"bench/checker/run.sh", scriptsBuild, "build", true, {}, "build-checker-bench"},
      {"bench/checker/run.sh", checkerOwn, "build", false, {"cmake --build build --target checker_bench Integro"},
       "Build type: Release"},
      {"bench/checker/run.sh", "", "fresh", false, {"-B fresh -G Ninja -DCMAKE_BUILD_TYPE=Release -DQH_ONLY=platform;contracts;checker"}, ""},
      {"bench/router/run.sh", scriptsBuild, "build", false, {"cmake --build build --target router_bench"},
       "Build type: RelWithDebInfo"},
      {"bench/router/run.sh", "", "fresh", false, {"-B fresh -G Ninja -DCMAKE_BUILD_TYPE=Release"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.script) + " " + row.folder + (row.cache.empty() ? "" : " configured\n" + row.cache));
    fs::remove_all(tree / "build");
    fs::remove_all(tree / "fresh");
    if (!row.cache.empty()) {
      fs::create_directory(tree / "build");
      std::ofstream(tree / "build/CMakeCache.txt") << "# This is the CMakeCache file.\n" << row.cache;
    }
    const Result r = Run(row.script, {row.folder});
    if (!row.cache.empty()) {
      EXPECT_EQ(ReadFile(tree / "build/CMakeCache.txt"), "# This is the CMakeCache file.\n" + row.cache);
    }
    if (row.refused) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 64) << "refused as a wrong argument";
      EXPECT_EQ(r.marks, "") << "it installed, configured or built";
      EXPECT_FALSE(r.treeChanged);
      EXPECT_NE(r.err.find(row.said), std::string::npos) << "the folder to give is not named:\n" << r.err;
      EXPECT_NE(r.err.find(tree / "build"), std::string::npos) << "the folder refused is not named:\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.marks.find("-B build"), std::string::npos) << "it configured the folder:\n" << r.marks;
    for (const std::string& m : row.marks) EXPECT_NE(r.marks.find(m), std::string::npos) << "marks:\n" << r.marks << r.err;
    EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
  }
}

// The main job as the README runs it, from the copy: its build/ holds this
// build's programs and a run folder of its own; the objects go to a
// private namespace, and whatever it leaves running is ended with it, pass
// or fail.
class RunScript : public Scripts {
 protected:
  void SetUp() override {
    if (!RUN_SH_PROGRAMS) GTEST_SKIP() << "this build lacks a program run.sh starts (a sanitizer build has no vorn_demo)";
    Scripts::SetUp();
    fs::create_directories(tree / "build");
    for (const char* dir : {"bin", "lib"}) fs::create_directory_symlink(fs::path(BUILD_DIR) / dir, tree / "build" / dir);
    const std::string config = temp.path() + "/config";
    fs::create_directory(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  std::vector<pid_t> Running() const { return qhtest::processesWithEnv("QUAYHOLD_NS_DIR=" + ns.path()); }

  // run.sh --keep: the process id its last line gives, 0 when it failed.
  pid_t RunKept() {
    qhtest::ChildOptions o;
    o.cwd = tree.string();
    qhtest::ChildProcess run(Command("scripts/run.sh", {"--keep"}), o);
    const int status = run.waitExit(std::chrono::minutes(4));
    // The kept server holds the script's output open: what is there once
    // the script has ended, not the end of the output.
    const std::string out = run.readAll(std::chrono::milliseconds(0));
    EXPECT_EQ(status, 0) << out << ReadFile(mark.string() + ".err");
    const std::string kept = "\nQuayhold keeps running on the loopback (pid ";
    const std::size_t at = out.find(kept);
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + kept.size());
  }

  // The C client's packet comes back: a server on the loopback serves.
  void ExpectTheClientsPacketBack() {
    qhtest::ChildOptions withErrors;
    withErrors.captureErrors = true;
    qhtest::ChildProcess client({(tree / "build/bin/client").string()}, withErrors);
    const std::string answer = client.readAll();
    EXPECT_EQ(client.waitExit(), 0) << answer;
    EXPECT_EQ(answer.rfind("program id ", 0), 0u) << answer;
  }

  qhtest::TestNamespace ns{"run-keep"};
  qhtest::EndProcessesWithEnv left{"QUAYHOLD_NS_DIR=" + ns.path()};
};

// run.sh --keep leaves the server its usage and the README describe: under
// the default name, on the loopback transport of its ini file (the counter
// step had switched it to PC simulation), where the C client gets its
// packet back.
TEST_F(RunScript, KeepLeavesTheServerOnTheLoopback) {
  const pid_t kept = RunKept();
  ASSERT_GT(kept, 0);
  EXPECT_EQ(Running(), std::vector<pid_t>{kept}) << "one server is kept, the one the line names";
  ExpectTheClientsPacketBack();
}

// A second run beside the kept server names that server and how to end
// it, and stops before it builds, writes or starts anything: the kept
// server stays alone, its log as it was, on the loopback.
TEST_F(RunScript, ASecondRunBesideAKeptServerStopsFirst) {
  const pid_t kept = RunKept();
  ASSERT_GT(kept, 0);
  const fs::path log = tree / "build/run/Quayhold_msg.txt";
  const std::string logBefore = ReadFile(log);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--keep"}}) {
    SCOPED_TRACE(args.empty() ? "scripts/run.sh" : "scripts/run.sh --keep");
    const Result r = Run("scripts/run.sh", args);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.status, 64) << "refused as a wrong argument:\n" << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("(pid " + std::to_string(kept) + ")"), std::string::npos) << said;
    EXPECT_NE(said.find("kill " + std::to_string(kept)), std::string::npos) << "how to end it:\n" << said;
    EXPECT_EQ(said.find("No such process"), std::string::npos) << said;
    EXPECT_EQ(r.marks, "") << "it built";
    EXPECT_FALSE(r.treeChanged) << "it made files";
    EXPECT_EQ(ReadFile(log), logBefore) << "a second server started";
    EXPECT_EQ(Running(), std::vector<pid_t>{kept}) << "the kept server is not alone";
  }
  ExpectTheClientsPacketBack();
}

}  // namespace
