// The mode of every kind of file the programs create, under umask 022 and
// 077: plain output 0666 less the umask, logs that hold packet bytes 0600
// less the umask, the copy script 0755 less the umask. A file that was
// there keeps its rights, except set-id bits on a list: a packet log its
// user opened to others stays open to them.
// Threads: the test thread; the umask and the working directory are the
// process's, so each is set around one producer at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "ApiRig.h"
#include "XServer.h"
#include "FwuSettings.h"
#include "IniFile.h"

namespace apitest {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kMissing = ~0u;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : kMissing;
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class FileModes : public ApiRig {
 protected:
  // Runs a program in `cwd` to its end; its exit status.
  int Run(std::vector<std::string> argv, const std::string& cwd) {
    qhtest::ChildOptions o;
    o.cwd = cwd;
    o.captureErrors = true;
    qhtest::ChildProcess p(argv, o);
    output = p.readAll();
    return p.waitExit();
  }

  // Integro over a.txt and sub/b.txt: every kind of list, then a check that
  // finds a.txt damaged and writes its log.
  void Integro(const std::string& f) {
    Write(f + "/a.txt", "abc");
    fs::create_directory(f + "/sub");
    Write(f + "/sub/b.txt", "x");
    ASSERT_EQ(Run({INTEGRO_BIN, "/G", "/R", "/E"}, f), 0) << output;
    Write(f + "/a.txt", "abd");
    ASSERT_NE(Run({INTEGRO_BIN}, f), 0) << output;
  }

  // Integro once more over lists and a log that were there: one list with
  // set-id bits (as an earlier version could leave it), a log narrower than
  // a new one.
  void IntegroOverOldFiles(const std::string& f) {
    Write(f + "/a.txt", "abc");
    Write(f + "/Integro.sfv", "", 06640);
    Write(f + "/Integro.log", "", 0604);
    ASSERT_EQ(Run({INTEGRO_BIN, "/G"}, f), 0) << output;
    Write(f + "/a.txt", "abd");
    ASSERT_NE(Run({INTEGRO_BIN}, f), 0) << output;
  }

  // A server of its own with the message log and both data logs, ended as
  // a user ends it; with a window (on a private X server), its window
  // settings (Qt's store) in the folder too. Old data logs made readable by
  // all and an old message log keep their modes.
  void Server(const std::string& f, bool oldFiles, bool windowed = false) {
    const std::string n = name + "L";
    if (oldFiles) {
      Write(f + "/" + n + "_log.txt", "old", 0644);
      Write(f + "/" + n + "_log.bin", "old", 0644);
      Write(f + "/" + n + "_msg.txt", "old", 0640);
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string headless = platform ? platform : "";
    std::optional<qhtest::XServer> display;
    if (windowed) {
      display.emplace();
      ASSERT_TRUE(display->running()) << "Xvfb is needed (Debian xvfb)";
    }
    qhtest::ChildOptions o;
    o.cwd = f;
    o.captureOutput = false;
    o.stopSignal = SIGTERM;
    setenv("XDG_CONFIG_HOME", f.c_str(), 1);
    qhtest::ChildProcess server({QUAYHOLD_BIN, "-n" + n, "-i", "-ldata", "-lbin"}, o);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    if (windowed) {
      // The environment is the process's: what the X server set goes with it.
      if (platform) setenv("QT_QPA_PLATFORM", headless.c_str(), 1);
      else unsetenv("QT_QPA_PLATFORM");
    }
    ASSERT_TRUE(qhtest::waitUntil([&] { return qhtest::serverReady(n); })) << "server did not come up";
    server.stop();
  }

  // The port server's settings, written by its one writer.
  static void Ini(const std::string& f) {
    IniFile ini;
    ASSERT_TRUE(ini.Load(f + "/Quayhold.ini"));
    ini.WriteInteger("TransportLayer", "Type", 4);
    ASSERT_TRUE(ini.Save());
  }

  // The counter library's traffic log, in the working directory of the
  // calls: one mail out and its confirm in.
  void TrafficLog(const std::string& f, bool oldFile) {
    if (oldFile) Write(f + "/DbgTrafficLog.txt", "old\n", 0644);
    const fs::path old = fs::current_path();
    fs::current_path(f);
    FreqCntIntf_SetConfiguration(inst, FREQCNT_CFG_TRAFFIC_LOG_FILE);
    const FreqCntGetStatusCfmType cfm = FreqCntGetStatus_Blocking(inst);
    // Off again before leaving, so no later mail writes another log elsewhere.
    FreqCntIntf_SetConfiguration(inst, 0);
    fs::current_path(old);
    EXPECT_EQ(cfm.ErrorCode, MERVO_ERR_NO_ERROR);
  }

  // A firmware update from another folder writes the copy script here; the
  // headless host answers Yes, so the script runs, and its copy shows it
  // has ended its work.
  void CopyScript(const std::string& f) {
    const std::string inst = f + "/inst", settings = f + "/Mervo.conf";
    fs::create_directory(inst);
    Write(settings, "[FreqCnt]\nFwuPath=" + inst + "\n");
    Write(inst + "/Flintmark", "#!/bin/sh\nexit 0\n", 0755);
    Write(inst + "/api.h", "new header");
    setenv(fwu::kSettingsEnv, settings.c_str(), 1);
    const int status = Run({COUNTER_CLI, "-n" + name, "-c0", "-w20000", "fwu-start"}, f);
    unsetenv(fwu::kSettingsEnv);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(qhtest::waitUntil([&] { return fs::exists(f + "/api.h"); }));
  }

  std::string output;
};

TEST_F(FileModes, EveryKindOfFileUnderBothUmasks) {
  enum Producer { kIntegro, kIntegroOld, kServer, kServerOld, kServerWindow, kIni, kTraffic, kTrafficOld, kCopy };
  const std::map<Producer, std::function<void(const std::string&)>> producers = {
      {kIntegro, [&](const std::string& f) { Integro(f); }},
      {kIntegroOld, [&](const std::string& f) { IntegroOverOldFiles(f); }},
      {kServer, [&](const std::string& f) { Server(f, false); }},
      {kServerOld, [&](const std::string& f) { Server(f, true); }},
      {kServerWindow, [&](const std::string& f) { Server(f, false, true); }},
      {kIni, [&](const std::string& f) { Ini(f); }},
      {kTraffic, [&](const std::string& f) { TrafficLog(f, false); }},
      {kTrafficOld, [&](const std::string& f) { TrafficLog(f, true); }},
      {kCopy, [&](const std::string& f) { CopyScript(f); }},
  };
  const std::string n = name + "L";
  struct Row {
    const char* legend;
    Producer producer;
    std::string file;
    unsigned under022, under077;
  };
  const Row rows[] = {
      {"root list", kIntegro, "Integro.sfv", 0644, 0600},
      {"directory list", kIntegro, "sub/Integro.sfv", 0644, 0600},
      {"per-file list", kIntegro, "a.txt.sfv", 0644, 0600},
      {"check log", kIntegro, "Integro.log", 0644, 0600},
      {"old list with set-id bits", kIntegroOld, "Integro.sfv", 0640, 0640},
      {"old check log, rewritten", kIntegroOld, "Integro.log", 0604, 0604},
      {"message log", kServer, n + "_msg.txt", 0644, 0600},
      {"text data log", kServer, n + "_log.txt", 0600, 0600},
      {"binary data log", kServer, n + "_log.bin", 0600, 0600},
      {"window settings", kServerWindow, "Qvx/Qvx Quell Port Server/" + n + ".conf", 0644, 0600},
      {"old message log", kServerOld, n + "_msg.txt", 0640, 0640},
      {"old text data log readable by all", kServerOld, n + "_log.txt", 0644, 0644},
      {"old binary data log readable by all", kServerOld, n + "_log.bin", 0644, 0644},
      {"ini file", kIni, "Quayhold.ini", 0644, 0600},
      {"traffic log", kTraffic, "DbgTrafficLog.txt", 0600, 0600},
      {"old traffic log readable by all", kTrafficOld, "DbgTrafficLog.txt", 0644, 0644},
      {"copy script", kCopy, "CopyInst.sh", 0755, 0700},
  };
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    std::map<Producer, std::string> folders;
    for (const auto& [producer, produce] : producers) {
      const std::string f = dir + "/" + std::to_string(mask) + "-" + std::to_string(producer);
      fs::create_directory(f);
      folders[producer] = f;
      const mode_t old = ::umask(mask);
      produce(f);
      ::umask(old);
    }
    for (const Row& r : rows) {
      const unsigned want = mask == 022 ? r.under022 : r.under077;
      char got[32], expected[32];
      std::snprintf(got, sizeof got, "%04o", ModeOf(folders[r.producer] + "/" + r.file));
      std::snprintf(expected, sizeof expected, "%04o", want);
      EXPECT_STREQ(got, expected) << r.legend << " (" << r.file << ") under umask 0" << std::oct << mask;
    }
  }
}

}  // namespace
}  // namespace apitest
