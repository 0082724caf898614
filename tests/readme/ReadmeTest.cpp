// Every shell example of README.md that needs no hardware, display or
// install runs exactly as written (bash, from a folder whose `build` is this
// build) and prints what the README says it prints. The examples are read
// from the README itself, so they cannot drift: a fenced block marked `sh`
// runs, `sh <need>` names why it cannot here, an `output` block right after
// an example holds lines its output must show in order, and an indented
// (unmarked) code block is refused. An example ends what it started: once
// its shell has ended, nothing it started runs on, and it left no new file
// in the folder it ran in (outside build/) nor in the checkout's work tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Deadline.h"
#include "Processes.h"
#include "TempDir.h"
#include "TestNamespace.h"

namespace {

namespace fs = std::filesystem;

struct Block {
  int line = 0;        // of the opening fence
  std::string lang;    // sh, output, text, ini, ...
  std::string need;    // second word of the fence
  std::string text;
  std::vector<std::string> output;  // lines of the output block after it
};

std::vector<Block> ReadmeBlocks(std::vector<std::string>* problems) {
  std::ifstream in(SOURCE_DIR "/README.md");
  std::vector<Block> blocks;
  const std::regex fence(R"(^```(\S*)(?: (\S+))?\s*$)");
  bool inBlock = false, afterBlank = true;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::smatch m;
    if (!inBlock && std::regex_match(line, m, fence)) {
      inBlock = true;
      blocks.push_back(Block{n, m[1], m[2], "", {}});
      continue;
    }
    if (inBlock) {
      if (line.rfind("```", 0) == 0) {
        inBlock = false;
        afterBlank = false;
      } else {
        blocks.back().text += line + "\n";
      }
      continue;
    }
    if (afterBlank && line.rfind("    ", 0) == 0)
      problems->push_back("line " + std::to_string(n) + ": an indented code block; fence it and mark it");
    afterBlank = line.find_first_not_of(' ') == std::string::npos;
  }
  if (inBlock) problems->push_back("an unclosed fence");
  // Output blocks join the example just before them.
  std::vector<Block> out;
  for (Block& b : blocks) {
    if (b.lang != "output") {
      out.push_back(b);
      continue;
    }
    if (out.empty() || out.back().lang != "sh") {
      problems->push_back("line " + std::to_string(b.line) + ": an output block not after a shell example");
      continue;
    }
    std::istringstream lines(b.text);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty()) out.back().output.push_back(l);
  }
  return out;
}

// Every process still running with this private namespace in its
// environment: what an example left in the background.
std::vector<pid_t> ProcessesOf(const std::string& ns) {
  return qhtest::processesWithEnv("QUAYHOLD_NS_DIR=" + ns);
}

// What runs with this namespace: pid and program name, for a message.
std::string Describe(const std::vector<pid_t>& pids) {
  std::string s;
  for (pid_t p : pids) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    s += " " + std::to_string(p) + " (" + name + ")";
  }
  return s;
}

// The entries of a folder, build/ aside: what an example added shows here.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "build") names.insert(e.path().filename());
  return names;
}

// The checkout's `git status`, or "" when it is no git work tree: an
// example run from there (the scripts) must leave it as it was.
std::string GitStatus() {
  FILE* p = popen("git -C '" SOURCE_DIR "' status --porcelain --untracked-files=all 2>/dev/null", "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class Readme : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(play);
    fs::create_directory(config);
    fs::create_directory_symlink(BUILD_DIR, play + "/build");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("VORN");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", config.c_str(), 1);
  }
  qhtest::TempDir temp{"readme"};
  // The folder the examples run in, and the one of the settings (kept apart,
  // so that a file an example leaves shows).
  const std::string play = temp.path() + "/play", config = temp.path() + "/config";
};

TEST_F(Readme, EveryExampleWithoutHardwareRunsAsWrittenAndPrintsWhatItSays) {
  std::vector<std::string> problems;
  const std::vector<Block> blocks = ReadmeBlocks(&problems);
  for (const std::string& p : problems) ADD_FAILURE() << "README.md " << p;
  const std::set<std::string> needs{"hardware", "display", "install", "suite"};
  int ran = 0;
  for (const Block& b : blocks) {
    if (b.lang != "sh") continue;
    SCOPED_TRACE("README.md line " + std::to_string(b.line) + ":\n" + b.text);
    if (!b.need.empty()) {
      EXPECT_TRUE(needs.count(b.need)) << "unknown need '" << b.need << "'";
      continue;
    }
    // The project's own scripts run from the checkout, whose build/ they
    // build; only when that is the build under test.
    std::string cwd = play;
    if (b.text.find("./scripts/") != std::string::npos) {
      std::error_code ec;
      if (!fs::equivalent(SOURCE_DIR "/build", BUILD_DIR, ec)) {
        std::printf("skipped (this build is not the checkout's build/): %s", b.text.c_str());
        continue;
      }
      cwd = SOURCE_DIR;
    }
    qhtest::TestNamespace ns{"readme"};
    qhtest::EndProcessesWithEnv end("QUAYHOLD_NS_DIR=" + ns.path());
    const std::set<std::string> entriesBefore = Entries(cwd);
    const std::string gitBefore = GitStatus();
    qhtest::ChildOptions o;
    o.cwd = cwd;
    o.captureErrors = true;
    qhtest::ChildProcess shell({"/bin/bash", "-c", b.text}, o);
    // The shell ends; what it left in the background (holding its output)
    // is ended then.
    const int status = shell.waitExit(std::chrono::minutes(10));
    // Generous for a loaded machine: a program the example stopped may
    // still be on its way out; one it left running stays.
    EXPECT_TRUE(qhtest::waitUntil([&] { return ProcessesOf(ns.path()).empty(); }, std::chrono::seconds(10)))
        << "left running:" << Describe(ProcessesOf(ns.path()));
    end.Now();
    EXPECT_EQ(Entries(cwd), entriesBefore) << "the example left files in " << cwd;
    EXPECT_EQ(GitStatus(), gitBefore) << "the example changed the checkout's work tree";
    const std::string out = shell.readAll(std::chrono::seconds(30));
    EXPECT_EQ(status, 0) << out;
    std::size_t at = 0;
    for (const std::string& want : b.output) {
      const std::size_t found = out.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing, in this order: \"" << want << "\"\nin:\n" << out;
      if (found != std::string::npos) at = found + want.size();
    }
    ++ran;
  }
  EXPECT_GE(ran, 1);
}

// An example that waits for its server ends, and says what failed, when
// the server cannot start: here the folder of the named objects is open to
// others, which every server refuses.
TEST_F(Readme, ExamplesThatWaitForTheirServerEndWhenItFailsAtStart) {
  std::vector<std::string> problems;
  int ran = 0;
  for (const Block& b : ReadmeBlocks(&problems)) {
    if (b.lang != "sh" || !b.need.empty() || b.text.find("until ") == std::string::npos) continue;
    SCOPED_TRACE("README.md line " + std::to_string(b.line) + ":\n" + b.text);
    qhtest::TestNamespace ns{"readme"};
    ASSERT_EQ(chmod(ns.path().c_str(), 0755), 0);
    qhtest::EndProcessesWithEnv end("QUAYHOLD_NS_DIR=" + ns.path());
    qhtest::ChildOptions o;
    o.cwd = play;
    o.captureErrors = true;
    qhtest::ChildProcess shell({"/bin/bash", "-c", b.text}, o);
    EXPECT_NE(shell.waitExit(std::chrono::minutes(2)), -1) << "still waiting for a server that failed at start";
    end.Now();
    const std::string out = shell.readAll(std::chrono::seconds(30));
    EXPECT_NE(out.find("failed at start"), std::string::npos) << out;
    ++ran;
  }
  EXPECT_GE(ran, 2);
}

}  // namespace
