// The firmware update without an instrument: the version check and file
// scan, the setting, the loader run (a fake loader the tests write), the
// copy script and the boxes and exit status of the whole run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Deadline.h"
#include "FwuRun.h"
#include "FwuSettings.h"
#include "FwuVersion.h"
#include "TestGuard.h"

namespace fs = std::filesystem;
using namespace fwu;

namespace {

// A temporary directory, removed with its content when the test ends.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer. root_ keeps the created
  // directory so the destructor removes it even when inner names a nested directory. Because inner
  // is joined as text, names with blanks, quotes or $( ) reach the code under test unchanged.
  explicit TempDir(const std::string& inner = "") {
    std::string tmpl = (fs::temp_directory_path() / "fwu-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    qhtest::guardPath(root_);
    path_ = inner.empty() ? root_ : root_ + "/" + inner;
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins onto path_, not root_, so for TempDir("x") names land inside x; the result is a plain
  // string.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string root_, path_;
};

// The temporary stream is flushed and closed at the end of the statement, before chmod, so the
// mode applies to the finished file. Write and chmod failures are ignored.
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// A missing file reads as "", which lets polling loops compare contents before the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty last element, so a record of four arguments gives four lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// The fake loader: a script written as <dir>/Flintmark that records its
// arguments, one a line, and its working directory in files beside the
// record path, then exits with `status` (or kills itself with SIGKILL).
void writeFakeLoader(const std::string& dir, const std::string& record, int status, bool killSelf = false) {
  // $0 is recorded first, so the test sees the path the loader was started with. The record path
  // sits inside single quotes and must not contain one; the legends used have none. With killSelf
  // the shell dies before reaching exit.
  writeFile(dir + "/Flintmark",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$0\" \"$@\" > '" + record + ".argv'\n"
            "pwd > '" + record + ".cwd'\n" +
                (killSelf ? std::string("kill -9 $$\n") : "") + "exit " + std::to_string(status) + "\n",
            0755);
}

// The first field is the error code, the second the version read; kTimedOut carries
// kVersionTimeout and no version.
VersionAnswer answered(std::uint16_t v) { return {0, v}; }
const VersionAnswer kTimedOut{kVersionTimeout, 0};

}  // namespace

// Each case gives the library version, the two version answers and the file names created, then
// expects CheckFirmwareVersion's status, the current and available versions FindNewerFirmware
// reports, and its verdict. In the first case the installed 0x0110 meets files V0120 and V0105, so
// 0x0120 is available and newer is 1. In "no answer at all" the check gives 3 and both outputs are
// kNoVersion, so even an existing file is not reported newer.
TEST(FwuVersionTest, CheckAndScanFollowTheCases) {
  struct Case {
    const char* legend;
    std::uint16_t dll;
    VersionAnswer updater, counter;
    std::vector<std::string> files;
    std::uint8_t check;
    std::uint16_t cur, avail;
    std::uint8_t newer;
  };
  const Case cases[] = {
      {"newest of two files wins", 0x0110, answered(0x0110), kTimedOut, {"counter_V0120.fwu", "counter_V0105.fwu"},
       0, 0x0110, 0x0120, 1},
      {"older firmware is the installed one", 0x0110, answered(0x0100), kTimedOut, {"counter_V0110.fwu"}, 0, 0x0100,
       0x0110, 1},
      {"firmware version 0 is a debug build", 0x0110, answered(0), kTimedOut, {"counter_V0001.fwu"}, 0, 0, 1, 1},
      {"library version 0 is a debug build", 0, answered(0x0110), kTimedOut, {"counter_V0001.fwu"}, 0, 0, 1, 1},
      {"non-hex digits read as 0", 0x0110, answered(0x0110), kTimedOut, {"x_Vzz12.fwu"}, 0, 0x0110, 0x0110, 0},
      {"same version is not newer", 0x0110, answered(0x0110), kTimedOut, {"a_V0110.fwu"}, 0, 0x0110, 0x0110, 0},
      {"names compared without case", 0x0110, answered(0x0110), kTimedOut, {"COUNTER_v01a0.FWU"}, 0, 0x0110, 0x01A0,
       1},
      {"names that miss the form are ignored", 0x0110, answered(0x0110), kTimedOut,
       {"c_V012.fwu", "c_V01200.fwu", "c_W0200.fwu", "c_V0200.fwx", "V0200.fwu"}, 0, 0x0110, 0x0110, 0},
      {"counter's own request after the updater's times out", 0x0110, kTimedOut, answered(0x0105),
       {"c_V0110.fwu"}, 0, 0x0105, 0x0110, 1},
      {"an error status leaves the firmware unread", 0x0110, {1, 0x0050}, kTimedOut, {"c_V0111.fwu"}, 0, 0x0110,
       0x0111, 1},
      {"no answer at all", 0x0110, kTimedOut, kTimedOut, {"c_V0120.fwu"}, 3, kNoVersion, kNoVersion, 0},
      {"no files", 0x0110, answered(0x0110), kTimedOut, {}, 0, 0x0110, 0x0110, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    TempDir dir;
    for (const std::string& f : c.files) writeFile(dir / f, "fw");
    // Counts calls of the second callback, the counter's own request.
    int counterAsked = 0;
    FwuVersions v;
    EXPECT_EQ(CheckFirmwareVersion(c.dll, [&] { return c.updater; },
                                   [&] {
                                     ++counterAsked;
                                     return c.counter;
                                   },
                                   &v),
              c.check);
    // The counter is asked only when the updater did not answer.
    EXPECT_EQ(counterAsked, c.updater.ErrorCode == kVersionTimeout ? 1 : 0);
    EXPECT_EQ(v.Dll, c.dll);
    // Seeding with 0xAAAA shows that both outputs are written in every case, including no files
    // and no answer.
    std::uint16_t cur = 0xAAAA, avail = 0xAAAA;
    EXPECT_EQ(FindNewerFirmware(dir.path(), v.Cur, &cur, &avail), c.newer);
    EXPECT_EQ(cur, c.cur);
    EXPECT_EQ(avail, c.avail);
  }
}

// The version is hex after "_V"; "x_V" with no digits gives 0.
TEST(FwuVersionTest, FileVersionAndDirectoriesWithTheFirmwareForm) {
  EXPECT_EQ(FirmwareFileVersion("counter_V0120.fwu"), 0x0120);
  EXPECT_EQ(FirmwareFileVersion("a_b_VFFFF.fwu"), 0xFFFF);
  EXPECT_EQ(FirmwareFileVersion("x_V1.23.fwu"), 0x1);  // read up to the first non-digit
  EXPECT_EQ(FirmwareFileVersion("x_V"), 0);
  // A directory with the firmware form is no firmware file.
  TempDir dir;
  fs::create_directory(dir / "sub_V0999.fwu");
  // avail is seeded with 0x0100 to prove a failed scan leaves it untouched.
  std::uint16_t avail = 0x0100;
  EXPECT_FALSE(ScanFirmwareDir(dir.path(), &avail));
  EXPECT_EQ(avail, 0x0100);
  EXPECT_FALSE(ScanFirmwareDir(dir / "missing", &avail));
}

// kSettingsEnv points the reader at a test file; FwuSettingsFile falls back to kSettingsFile when
// the variable is unset. long259 is "/" plus 258 characters, 259 in all; the 260 case appends one
// "x" and is refused.
TEST(FwuSettingsTest, ReadsTheInstallationDirectory) {
  struct Case {
    const char* legend;
    const char* content;  // nullptr: no file
    bool ok;
    std::string path;
  };
  const std::string long259 = "/" + std::string(258, 'd');
  const Case cases[] = {
      {"plain", "[FreqCnt]\nFwuPath=/opt/mervo\n", true, "/opt/mervo"},
      {"names without case, trailing separator dropped", "[freqcnt]\r\nfwupath = /opt/mervo/ \r\n", true, "/opt/mervo"},
      {"quoted with blanks", "[FreqCnt]\nFwuPath=\"/opt/my inst\"\n", true, "/opt/my inst"},
      {"259 characters fit", nullptr, true, long259},
      {"260 characters do not", nullptr, false, ""},
      {"relative path refused", "[FreqCnt]\nFwuPath=inst\n", false, ""},
      {"empty value", "[FreqCnt]\nFwuPath=\n", false, ""},
      {"other section", "[Other]\nFwuPath=/opt/mervo\n", false, ""},
      {"no file", nullptr, false, ""},
  };
  TempDir dir;
  const std::string file = dir / "Mervo.conf";
  setenv(kSettingsEnv, file.c_str(), 1);
  EXPECT_EQ(FwuSettingsFile(), file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // Removing the file first keeps one case's content from leaking into the next; "no file"
    // depends on it.
    fs::remove(file);
    std::string content = c.content ? c.content : "";
    // These two cases have no static content because the long path is built at run time.
    if (std::string(c.legend) == "259 characters fit") content = "[FreqCnt]\nFwuPath=" + long259 + "\n";
    if (std::string(c.legend) == "260 characters do not") content = "[FreqCnt]\nFwuPath=" + long259 + "x\n";
    if (!content.empty()) writeFile(file, content);
    // The seed is checked only on success, so nothing here fixes what a failed read leaves in
    // path.
    std::string path = "unchanged";
    EXPECT_EQ(ReadFwuPath(&path), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
    }
  }
  // The environment is process-wide; unsetting it restores the default for later tests.
  unsetenv(kSettingsEnv);
  EXPECT_EQ(FwuSettingsFile(), kSettingsFile);
}

// If the path or server name passed through a shell, $(touch pwned) would create a file and the
// quote or semicolon would split arguments. The expected record shows each arrives as one
// argument, with the installation directory as the working directory.
TEST(FwuLoaderTest, RunsWithItsArgumentVectorInTheInstallationDirectory) {
  // A directory and server name full of what a shell would act on.
  TempDir inst("inst dir 'x' $(touch pwned) -fn=1");
  TempDir rec;
  const std::string server = "Quay hold\" -ps=evil; touch pwned";
  struct Case {
    const char* legend;
    int status;
    bool killSelf;
    bool ok;
  };
  // In "killed" the script never reaches exit 0, and RunFirmwareLoader still reports failure.
  const Case cases[] = {{"exit 0", 0, false, true}, {"exit 3", 3, false, false}, {"killed", 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // One record per legend keeps each case from reading the files of the one before.
    const std::string record = rec / c.legend;
    writeFakeLoader(inst.path(), record, c.status, c.killSelf);
    EXPECT_EQ(RunFirmwareLoader(inst.path(), server), c.ok);
    EXPECT_EQ(lines(readFile(record + ".argv")),
              (std::vector<std::string>{inst / "Flintmark", "-ps=" + server, "-fp=" + inst.path(), "-fn=12"}));
    EXPECT_EQ(readFile(record + ".cwd"), inst.path() + "\n");
  }
  EXPECT_FALSE(fs::exists(inst / "pwned"));
  EXPECT_FALSE(fs::exists(rec / "pwned"));

  // A loader that is missing or cannot be executed has failed.
  fs::remove(inst / "Flintmark");
  EXPECT_FALSE(RunFirmwareLoader(inst.path(), "Quayhold"));
  // The script exists but mode 0644 makes it not executable.
  writeFile(inst / "Flintmark", "#!/bin/sh\nexit 0\n", 0644);
  EXPECT_FALSE(RunFirmwareLoader(inst.path(), "Quayhold"));
}

// dir(n) builds an absolute path of exactly n characters. The limits sit at the boundaries shown:
// a 519-character command line passes and 520 is refused. dir(249) plus "/Flintmark" makes a
// 259-character loader path whose command line is already too long, and dir(250) makes 260,
// refused for the path itself. For the copy command, 237 characters of arg give 259, accepted, and
// 238 give 260.
TEST(FwuLoaderTest, PathsAndCommandLinesThatWouldNotFitAreRefused) {
  const auto dir = [](std::size_t n) { return "/" + std::string(n - 1, 'p'); };
  struct Case {
    const char* legend;
    std::string fwuPath, server, arg;
    const char* refusal;  // "" when it fits
  };
  const Case cases[] = {
      {"command line of 519 characters", dir(200), std::string(89, 's'), "", ""},
      {"command line of 520 characters", dir(200), std::string(90, 's'), "", "loader's command line"},
      {"loader path of 259 characters needs a long command line", dir(249), "Q", "", "loader's command line"},
      {"loader path of 260 characters", dir(250), "Q", "", "loader's path"},
      {"copy command of 259 characters", "/i", "Q", std::string(237, 'a'), ""},
      {"copy command of 260 characters", "/i", "Q", std::string(238, 'a'), "copy command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string why = CheckUpdateLimits(c.fwuPath, c.server, c.arg);
    // An empty refusal means the case fits; otherwise the returned reason need only contain the
    // phrase, and is printed on failure.
    if (*c.refusal)
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    else
      EXPECT_EQ(why, "");
  }
}

namespace {

// The whole run after the instance is gone, with the boxes recorded and
// answered by the test.
struct UpdateRun {
  // Boxes are recorded in the order shown. Only Yes/No boxes get the chosen answer; every other
  // box is acknowledged with true. exitStatus stays -1 until run is called.
  std::vector<FwuBox> boxes;
  bool answer = true;
  int exitStatus = -1;

  void run(const UpdatePlan& plan) {
    exitStatus = CompleteUpdate(plan, [this](const FwuBox& b) {
      boxes.push_back(b);
      return b.YesNo ? answer : true;
    });
  }
};

// These texts are compared exactly, so they must match the code under test character for
// character.
const char kPower[] = "Please powercycle the Mervo system and restart all applications using it before proceeding.";
const char kOkCaption[] = "The system has been succesfully updated.";
const char kFailCaption[] = "The system has been updated but with failures.";
const char kFailText[] = "Parts of your system was not updated and you must retry the firmware update.";
const char kManual[] =
    "You must copy all .dll, .h. and .lib files from the installation directory to the current directory.\n\nThis "
    "can be done easily by running the \"CopyInst.sh\" in the current directory";

}  // namespace

// The first case, directories that differ and a good run answered No, gives the success caption
// with the question, then the manual copy text, then the power-cycle box, and exit 0. Every failed
// loader run gives the failure caption and text, then the power-cycle box, and exit 1, with no
// question.
TEST(FwuUpdateTest, BoxesAndExitStatusFollowTheLoaderAndTheDirectories) {
  struct Case {
    const char* legend;
    bool sameDir;
    int loaderStatus;
    bool killed;
    bool answer;
    std::vector<std::pair<std::string, std::string>> boxes;  // caption, text
    int exit;
  };
  const std::string ask =
      "Your DLL's and other files must also be updated.\nDo you want to update now (if not you must do it yourself "
      "later)?";
  const Case cases[] = {
      {"differ, good run, No", false, 0, false, false, {{kOkCaption, ask}, {"", kManual}, {"", kPower}}, 0},
      {"differ, loader exit 3", false, 3, false, true, {{kFailCaption, kFailText}, {"", kPower}}, 1},
      {"differ, loader killed", false, 0, true, true, {{kFailCaption, kFailText}, {"", kPower}}, 1},
      {"same, good run", true, 0, false, true, {{kOkCaption, "Your system is now ready for use."}, {"", kPower}}, 0},
      {"same, loader exit 3", true, 3, false, true, {{kFailCaption, kFailText}, {"", kPower}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    TempDir inst, cwd, rec;
    writeFakeLoader(inst.path(), rec / "run", c.loaderStatus, c.killed);
    writeFile(inst / "api.h", "header");
    UpdateRun r;
    r.answer = c.answer;
    // The last field is the current directory; sameDir passes the installation directory itself.
    r.run({inst.path(), "Quayhold", "/usr/bin/prog", c.sameDir ? inst.path() : cwd.path()});
    EXPECT_EQ(r.exitStatus, c.exit);
    ASSERT_EQ(r.boxes.size(), c.boxes.size());
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(r.boxes[i].Caption, c.boxes[i].first) << i;
      EXPECT_EQ(r.boxes[i].Text, c.boxes[i].second) << i;
      // Only the first box may be Yes/No, and only when its text is the question.
      EXPECT_EQ(r.boxes[i].YesNo, i == 0 && c.boxes[i].second == ask) << i;
    }
    // The script is written whenever the directories differ; with No it
    // waits for the user and copies nothing.
    EXPECT_EQ(fs::exists(cwd / "CopyInst.sh"), !c.sameDir);
    // The failure cases answer Yes and still copy nothing, since no question is asked.
    EXPECT_FALSE(fs::exists(cwd / "api.h"));
    EXPECT_FALSE(fs::exists(inst / "CopyInst.sh"));
  }
}

TEST(FwuUpdateTest, YesRunsTheCopyScriptWhichCopiesTheFivePatterns) {
  // An installation path that needs quoting for the shell.
  TempDir inst("new 'inst' $(touch pwned) \"x\"");
  TempDir cwd, rec;
  writeFakeLoader(inst.path(), rec / "run", 0);
  // f.txt matches none of the copied patterns and must stay behind.
  for (const char* f : {"a.lib", "b.h", "c.def", "d.pdf", "e.dll", "f.txt"}) writeFile(inst / f, std::string("new ") + f);
  // Mode 0444 shows the copy replaces a file the user cannot write.
  writeFile(cwd / "b.h", "old", 0444);  // read-only files are overwritten
  UpdateRun r;
  r.run({inst.path(), "Quayhold", "/usr/bin/prog", cwd.path()});
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_TRUE(r.boxes[0].YesNo);
  EXPECT_EQ(r.boxes[1].Text, kPower);
  // The copy runs detached: wait for its last file.
  EXPECT_TRUE(qhtest::waitUntil([&] { return readFile(cwd / "e.dll") == "new e.dll"; }));
  for (const char* f : {"a.lib", "b.h", "c.def", "d.pdf"}) EXPECT_EQ(readFile(cwd / f), std::string("new ") + f) << f;
  EXPECT_FALSE(fs::exists(cwd / "f.txt"));
  EXPECT_FALSE(fs::exists(cwd / "pwned"));
  EXPECT_FALSE(fs::exists(inst / "pwned"));
}

// Each planted file would touch rec/planted if run, and the symlink would redirect a write through
// it into target.
TEST(FwuUpdateTest, NothingPlantedInTheCurrentDirectoryRuns) {
  TempDir inst, cwd, rec;
  writeFakeLoader(inst.path(), rec / "run", 0);
  writeFile(inst / "z.dll", "new");
  // A shell, a loader and a copy script link planted where the program runs.
  for (const char* name : {"sh", "Flintmark", "cmd"})
    writeFile(cwd / name, "#!/bin/sh\ntouch '" + rec / "planted" + "'\n", 0755);
  writeFile(rec / "target", "untouched");
  fs::create_symlink(rec / "target", cwd / "CopyInst.sh");
  UpdateRun r;
  r.run({inst.path(), "Quayhold", "", cwd.path()});
  EXPECT_EQ(r.exitStatus, 0);
  // The loader ran from the installation directory, not the Flintmark planted in the current one.
  EXPECT_EQ(readFile(rec / "run.cwd"), inst.path() + "\n");
  // The link was replaced by the script, not written through.
  EXPECT_EQ(readFile(rec / "target"), "untouched");
  EXPECT_FALSE(fs::is_symlink(cwd / "CopyInst.sh"));
  EXPECT_EQ(readFile(cwd / "CopyInst.sh"), CopyScriptText(inst.path()));
  // Yes ran our script: its last pattern's file arrives, and nothing planted ran.
  EXPECT_TRUE(qhtest::waitUntil([&] { return readFile(cwd / "z.dll") == "new"; }));
  EXPECT_FALSE(fs::exists(rec / "planted"));
}

TEST(FwuUpdateTest, AFailedScriptWriteRunsNothing) {
  TempDir inst, cwd, rec;
  writeFakeLoader(inst.path(), rec / "run", 0);
  writeFile(inst / "api.h", "header");
  // A directory at the script's name makes the write fail. The run still ends with status 0, and
  // the first box reports the failure instead of asking.
  fs::create_directory(cwd / "CopyInst.sh");  // no file can replace a directory
  UpdateRun r;
  r.run({inst.path(), "Quayhold", "", cwd.path()});
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_FALSE(r.boxes[0].YesNo);
  EXPECT_NE(r.boxes[0].Text.find("\"CopyInst.sh\" could not be written"), std::string::npos) << r.boxes[0].Text;
  EXPECT_EQ(r.boxes[1].Text, kPower);
  EXPECT_FALSE(fs::exists(cwd / "api.h"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd.path()), fs::directory_iterator()), 1);
}

// The current directory is a symlink to the installation, so it is treated as the same. A script
// written there would land in inst, which the last check rules out.
TEST(FwuUpdateTest, ALinkToTheInstallationCountsAsTheSameDirectory) {
  TempDir inst, other, rec;
  writeFakeLoader(inst.path(), rec / "run", 0);
  fs::create_directory_symlink(inst.path(), other / "link");
  UpdateRun r;
  r.run({inst.path(), "Quayhold", "", other / "link"});
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_EQ(r.boxes[0].Text, "Your system is now ready for use.");
  EXPECT_FALSE(fs::exists(inst / "CopyInst.sh"));
}
