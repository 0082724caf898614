// Every form of the benchmarks that README.md's Benchmarks section and the
// usages of bench/*/run.sh document runs against this build and prints its
// figures. Each runs short (QH_BENCH_SHORT=1 cuts its counts and durations):
// the test checks that a form is taken and reports, never what it measured.
// The documented forms are read from the README and the scripts, so a form
// documented without a row here fails too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Deadline.h"
#include "Processes.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Form {
  // As documented: a script or build/bin program, "build" for this build.
  std::vector<std::string> words;
  std::vector<std::string> shows = {};     // lines its figures come under
  std::vector<std::string> leavesOut = {};  // what this form does not measure
  std::set<int> statuses = {0};       // besides 0, a documented verdict
};

const Form kForms[] = {
    // Figures and baselines only: a goal printed beside a figure a loaded
    // machine misses reads as a fault.
    {{"bench/channel/run.sh", "build"}, {"Round trip (two processes):", "Throughput, one client process"}, {"goal"}},
    {{"bench/channel/run.sh", "build", "--round-trip"}, {"Round trip (two processes):"}, {"Throughput", "goal"}},
    // Status 3: a packet was lost, said in its figures.
    {{"bench/router/run.sh", "build"},
     {"Free processors:", "faults/pkt", "65536", "Pinned to processors 0 and 1:"},
     {},
     {0, 3}},
    {{"bench/router/run.sh", "build", "--log"},
     {"Free processors:", "log on pkts/s", "seqpacket pkts/s"},
     {"65536", "Pinned"},
     {0, 3}},
    {{"bench/scale/run.sh", "build"}, {"Quayhold (loopback routing)", "packets/s"}},
    // The wait call's processor time, and beside it the whole receive loop's.
    {{"bench/wait/run.sh", "build"}, {"Slow answers:", "receive loop", "Round trip of a 16-byte packet", "busy loops"}},
    {{"bench/wait/run.sh", "build", "--load", "0"},
     {"Slow answers:", "receive loop", "Round trip of a 16-byte packet"},
     {"busy loops"}},
    {{"bench/scale/run.sh", "build", "--clients", "2", "--in-flight", "1", "--seconds", "1"},
     {"Quayhold (loopback routing)", "packets/s"}},
    {{"bench/socket/run.sh", "build"}, {"round trip (us)", "packets/s, 64 in flight"}},
    {{"bench/socket/run.sh", "build", "--flood"}, {"under a garbage flood", "control request (us)"}},
    // Status 1: the log grew beyond its goal, said on standard error.
    {{"bench/socket/run.sh", "build", "--log-growth", "1"}, {"message log growth", "message log lines"}, {"goal"}, {0, 1}},
    {{"bench/socket/run.sh", "build", "--log-growth"}, {"message log growth", "message log lines"}, {"goal"}, {0, 1}},
    {{"bench/usb/run.sh", "build"}, {"round trip median"}},
    {{"build/bin/uart_bench", "2000", "32", "1"}, {"COM driver + receiver:"}},
};

// A row as its command line, in the test's output.
void PrintTo(const Form& f, std::ostream* os) {
  for (const std::string& w : f.words) *os << w << (&w == &f.words.back() ? "" : " ");
}

// Not run here: it installs its comparison tools with root rights and
// builds trees of 100,000 files and 1 GiB. Its arguments are checked with
// the other scripts' (script_tests).
const char* const kNotRun[] = {"bench/checker/run.sh"};

// The benchmark programs this build has (usb_bench needs the simulators).
std::set<std::string> BuiltTargets() {
  std::set<std::string> t;
  std::istringstream in(BENCH_TARGETS);
  for (std::string s; in >> s;) t.insert(s);
  return t;
}

std::string TargetOf(const std::string& word) {
  if (word.rfind("build/bin/", 0) == 0) return word.substr(10);
  const std::string dir = fs::path(word).parent_path().filename();
  return dir + "_bench";
}

// The documented forms: `script [options]` spans of the README's
// Benchmarks section and each script's usage line, as the script and the
// options (words that start with "--") they name.
struct Documented {
  std::string where, script;
  std::set<std::string> options;
};

Documented Parse(const std::string& where, const std::string& text) {
  Documented d{where, "", {}};
  const std::regex word(R"([^\s\[\]|]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
    const std::string w = it->str();
    if (d.script.empty()) d.script = w;
    else if (w.rfind("--", 0) == 0) d.options.insert(w);
  }
  return d;
}

std::vector<Documented> DocumentedForms() {
  std::vector<Documented> out;
  std::ifstream readme(SOURCE_DIR "/README.md");
  bool in = false;
  const std::regex span(R"(`((?:bench/|build/bin/)[^`]*)`)");
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) in = line.rfind("## Benchmarks", 0) == 0;
    if (!in) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), span); it != std::sregex_iterator(); ++it)
      out.push_back(Parse("README.md: " + line.substr(0, 60), (*it)[1].str()));
  }
  for (const auto& e : fs::directory_iterator(SOURCE_DIR "/bench")) {
    std::ifstream script(e.path() / "run.sh");
    for (std::string line; std::getline(script, line);)
      if (const auto at = line.find("Usage: "); line.rfind("#", 0) == 0 && at != std::string::npos)
        out.push_back(Parse(e.path().filename().string() + "/run.sh usage", line.substr(at + 7)));
  }
  return out;
}

TEST(BenchForms, EveryDocumentedFormHasARow) {
  const auto documented = DocumentedForms();
  EXPECT_GE(documented.size(), 8u) << "the Benchmarks section and the scripts' usages were not found";
  for (const Documented& d : documented) {
    SCOPED_TRACE(d.where);
    if (std::find(std::begin(kNotRun), std::end(kNotRun), d.script) != std::end(kNotRun)) continue;
    bool script = false;
    std::set<std::string> options;
    for (const Form& f : kForms) {
      if (f.words[0] != d.script) continue;
      script = true;
      for (const std::string& w : f.words)
        if (d.options.count(w)) options.insert(w);
    }
    EXPECT_TRUE(script) << d.script << " is documented but never run here";
    EXPECT_EQ(options, d.options) << d.script << ": documented options without a row";
  }
}

class BenchForm : public ::testing::TestWithParam<Form> {};

TEST_P(BenchForm, RunsAndPrintsItsFigures) {
  const Form& form = GetParam();
  if (!BuiltTargets().count(TargetOf(form.words[0]))) GTEST_SKIP() << "not built here: " << form.words[0];
  // Whatever the benchmark starts carries this mark, so that a run that
  // fails or hangs leaves nothing behind.
  const std::string mark = "QH_BENCH_FORM_TEST=" + std::to_string(getpid()) + "-" + form.words[0];
  std::vector<std::string> argv{"/usr/bin/env", mark, "QH_BENCH_SHORT=1"};
  for (std::size_t i = 0; i < form.words.size(); ++i) {
    const std::string& w = form.words[i];
    if (i == 0) argv.push_back(w.rfind("build/", 0) == 0 ? BUILD_DIR + w.substr(5) : SOURCE_DIR "/" + w);
    else argv.push_back(w == "build" ? BUILD_DIR : w);
  }
  qhtest::TempDir cwd("benchform");
  qhtest::ChildOptions o;
  o.cwd = cwd.path();
  o.captureErrors = true;
  qhtest::ChildProcess run(argv, o);
  ASSERT_TRUE(run.started());
  // Generous: a loaded machine runs the short forms slowly, and the script
  // first asks the build whether its program is up to date.
  const int status = run.waitExit(5min);
  const std::string out = run.readAll(10s);
  // A form ends what it started: looked at before whatever is left is ended.
  EXPECT_TRUE(qhtest::waitUntil([&] { return qhtest::processesWithEnv(mark).empty(); }, 10s)) << "left running";
  for (pid_t p : qhtest::processesWithEnv(mark)) kill(p, SIGKILL);
  EXPECT_TRUE(form.statuses.count(status)) << "status " << status << "\n" << out;
  // Which build the figures came from (scripts/build.sh builds
  // RelWithDebInfo, a benchmark's own folder Release), on a line of its own.
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)Build type: " BUILD_TYPE "( \\(|\n)"))) << "no build type line:\n" << out;
  for (const std::string& s : form.shows) EXPECT_NE(out.find(s), std::string::npos) << "no \"" << s << "\" in\n" << out;
  for (const std::string& s : form.leavesOut)
    EXPECT_EQ(out.find(s), std::string::npos) << "\"" << s << "\" measured as well:\n" << out;
  // The servers a benchmark starts keep their own lines (where their message
  // log is, say) out of its tables.
  EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)Quayhold: "))) << "the server's lines in the figures:\n" << out;
}

std::string FormName(const ::testing::TestParamInfo<Form>& info) {
  std::string n;
  for (const std::string& w : info.param.words)
    for (const char c : w) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Documented, BenchForm, ::testing::ValuesIn(kForms), FormName);

}  // namespace
