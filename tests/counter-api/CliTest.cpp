// counter_cli and the firmware exports against the stand-in instrument:
// what the tool prints and its exit status, and a firmware update run end
// to end with a fake loader (the process ends, so it runs in the tool).
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ApiRig.h"
#include "FwuSettings.h"

namespace apitest {
namespace {

namespace fs = std::filesystem;

// Adds a counter_cli runner and file helpers to ApiRig, whose server, peer and instance are set up
// before each test.
class CliTest : public ApiRig {
 protected:
  // Runs counter_cli in `cwd` (default: the rig's directory); its exit
  // status, with standard output and error in *out.
  int Cli(std::vector<std::string> args, std::string* out, const std::string& cwd = "") {
    // The rig's server name and defaults come first, and the caller's arguments follow them.
    // Values are written right after their options, as the tool requires.
    args.insert(args.begin(), {COUNTER_CLI, "-n" + name, "-c0", "-w20000"});
    qhtest::ChildOptions o;
    o.cwd = cwd.empty() ? dir : cwd;
    o.captureErrors = true;
    qhtest::ChildProcess cli(args, o);
    *out = cli.readAll();
    return cli.waitExit();
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is applied after writing, so the loader script can be given 0755.
    chmod(path.c_str(), mode);
  }
};

TEST_F(CliTest, PrintsTheConfirmAndExitsByItsStatus) {
  std::string out;
  // Exit statuses used below: 0 for a confirm without error, 1 for a confirm that carries an error
  // code, 2 for a time-out and 64 for a usage error.
  EXPECT_EQ(Cli({"frequency"}, &out), 0) << out;
  EXPECT_NE(out.find(" FREQCNT_GET_FREQUENCY_CFM\n           ErrorCode: MERVO_ERR_NO_ERROR\n           Result_Int: "),
            std::string::npos)
      << out;

  peer.SetResponder([](const Bytes& m) {
    if (m[2] != 0x22) return InstrumentPeer::Default(m);  // GET_STATUS answered busy
    // The forged confirm repeats bytes 0, 1 and 4 of the request and carries MERVO_ERR_BUSY.
    return std::vector<Bytes>{{m[0], m[1], 0x23, 0x72, m[4], MERVO_ERR_BUSY, 0, 0}};
  });
  EXPECT_EQ(Cli({"status"}, &out), 1) << out;
  EXPECT_NE(out.find("ErrorCode: MERVO_ERR_BUSY"), std::string::npos) << out;

  peer.SetResponder([](const Bytes& m) {
    if (m[2] != 0x90) return InstrumentPeer::Default(m);  // no answer to GET_TEMPERATURE
    return std::vector<Bytes>{};
  });
  // -w300 lets the unanswered request time out in 0.3 s instead of 20 s.
  EXPECT_EQ(Cli({"-w300", "temperature"}, &out), 2) << out;
  EXPECT_NE(out.find("ErrorCode: MERVO_ERR_TIMEOUT"), std::string::npos) << out;

  // Drops earlier requests, so Next sees only this command's.
  peer.Clear();
  EXPECT_EQ(Cli({"set", "trigger", "-200", "falling", "auto"}, &out), 0) << out;
  Bytes request;
  // Skips the command's other requests; the ASSERT fails if the peer has nothing more queued.
  do ASSERT_TRUE(peer.Next(request));
  while (request[2] != 0x34);
  // -200 as a 16-bit value is 0xFF38, sent low byte first as 0x38, 0xFF. Byte 4 repeats byte 0 of
  // the request.
  EXPECT_EQ(Bytes(request.begin() + 2, request.end()), (Bytes{0x34, 0x72, request[0], 0x38, 0xFF, 0, 1}));

  // Both are rejected as usage errors before anything is sent.
  EXPECT_EQ(Cli({"set", "trigger", "high"}, &out), 64);
  EXPECT_EQ(Cli({"bogus"}, &out), 64);
}

TEST_F(CliTest, CheckFwuFindsTheNewestFileAgainstTheInstrumentsVersion) {
  const std::string instDir = dir + "/inst", settings = dir + "/Mervo.conf";
  fs::create_directory(instDir);
  // 0x0120 is expected from counter_V0120.fwu, the newest readable name. x_Vzz12.fwu has no
  // readable version.
  for (const char* f : {"counter_V0120.fwu", "counter_V0105.fwu", "x_Vzz12.fwu"}) Write(instDir + "/" + f, "fw");
  Write(settings, "[FreqCnt]\nFwuPath=" + instDir + "\n");
  setenv(fwu::kSettingsEnv, settings.c_str(), 1);
  std::uint16_t cur = 0, avail = 0;
  // 1 means a newer file is found than the version the instrument reports.
  EXPECT_EQ(FreqCntIntf_CheckFwu(inst, &cur, &avail), 1);
  EXPECT_EQ(cur, 0x0110);
  EXPECT_EQ(avail, 0x0120);
  // Neither version request answered: both outputs 0xFFFF, nothing newer.
  peer.SetResponder([](const Bytes& m) {
    // Both version requests are matched by bytes 2 and 3 and get no answer.
    const bool version = (m[2] == 0xFE && m[3] == 0x5F) || (m[2] == 0x24 && m[3] == 0x72);
    return version ? std::vector<Bytes>{} : InstrumentPeer::Default(m);
  });
  // 300 ms keeps the two unanswered requests short.
  FreqCntIntf_SetMaxWaitingTime(inst, 300);
  EXPECT_EQ(FreqCntIntf_CheckFwu(inst, &cur, &avail), 0);
  EXPECT_EQ(cur, 0xFFFF);
  EXPECT_EQ(avail, 0xFFFF);
  // No setting: 0, outputs untouched.
  unsetenv(fwu::kSettingsEnv);
  // A settings file that does not exist counts as no setting.
  setenv(fwu::kSettingsEnv, (dir + "/none.conf").c_str(), 1);
  cur = avail = 7;
  EXPECT_EQ(FreqCntIntf_CheckFwu(inst, &cur, &avail), 0);
  EXPECT_EQ(cur, 7);
  unsetenv(fwu::kSettingsEnv);
}

// fwu-check reports versions only where there is a firmware folder to hold
// them against; otherwise it names what it looked for.
TEST_F(CliTest, FwuCheckNamesMissingSettingsInsteadOfVersions) {
  const std::string instDir = dir + "/inst", settings = dir + "/Mervo.conf";
  fs::create_directory(instDir);
  Write(instDir + "/counter_V0120.fwu", "fw");
  struct Case {
    const char* legend;
    const char* file;  // the settings file's text; null: no file
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"no settings file", nullptr, 1, "", "counter_cli: the settings file " + settings + " does not exist"},
      {"no FwuPath", "[FreqCnt]\n", 1, "", "the settings file " + settings + " holds no FwuPath in section [FreqCnt]"},
      {"a relative FwuPath", "[FreqCnt]\nFwuPath=inst\n", 1, "", "FwuPath \"inst\" in " + settings + " is not an absolute path"},
      {"a folder that is not there", "[FreqCnt]\nFwuPath=/nonexistent/inst\n", 1, "",
       "the installation folder /nonexistent/inst (FwuPath in " + settings + ") is not there"},
      {"settings and folder", "[FreqCnt]\nFwuPath=INST\n", 0,
       "installed 0x0110, available 0x0120: a newer firmware is available\n", ""},
  };
  setenv(fwu::kSettingsEnv, settings.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // Each case starts without a settings file, so an earlier case's file cannot linger.
    fs::remove(settings);
    if (c.file) {
      std::string text = c.file;
      // The folder's path is known only at run time, so the INST marker is replaced here.
      if (const auto at = text.find("INST"); at != std::string::npos) text.replace(at, 4, instDir);
      Write(settings, text);
    }
    peer.Clear();
    std::string out;
    EXPECT_EQ(Cli({"fwu-check"}, &out), c.status) << out;
    // An empty expected text is found at position 0, so that check always passes.
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(out.find(c.err), std::string::npos) << out;
    if (c.status != 0) {
      EXPECT_EQ(out.find("installed 0x"), std::string::npos) << out;
      // Nothing was asked of the instrument.
      Bytes request;
      // A zero wait only checks whether a request is queued now.
      EXPECT_FALSE(peer.Next(request, std::chrono::milliseconds(0)));
    }
  }
  unsetenv(fwu::kSettingsEnv);
}

TEST_F(CliTest, StartFwuRunsTheLoaderOffersTheCopyAndEndsTheProcess) {
  // The tool runs in work, where CopyInst.sh is expected and api.h is copied to.
  const std::string instDir = dir + "/inst", work = dir + "/work", settings = dir + "/Mervo.conf";
  fs::create_directory(instDir);
  fs::create_directory(work);
  Write(settings, "[FreqCnt]\nFwuPath=" + instDir + "\n");
  setenv(fwu::kSettingsEnv, settings.c_str(), 1);
  Write(instDir + "/api.h", "new header");
  struct Case {
    const char* legend;
    int loaderStatus;
    int exit;
    const char* box;
  };
  const Case cases[] = {
      {"good run", 0, 0,
       "The system has been succesfully updated.: Your DLL's and other files must also be updated.\nDo you want"},
      {"loader exit 3", 3, 1,
       "The system has been updated but with failures.: Parts of your system was not updated and you must retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // The fake loader records its arguments and its working directory in dir, then exits with the
    // case's status.
    Write(instDir + "/Flintmark",
          "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + dir + "/argv'\npwd > '" + dir + "/cwd'\nexit " +
              std::to_string(c.loaderStatus) + "\n",
          0755);
    std::string out;
    EXPECT_EQ(Cli({"fwu-start", "/usr/bin/prog"}, &out, work), c.exit) << out;
    EXPECT_NE(out.find(c.box), std::string::npos) << out;
    EXPECT_NE(out.find(": Please powercycle the Mervo system"), std::string::npos) << out;
    // The loader gets its own path, then the server name, the installation folder and -fn=12.
    EXPECT_EQ(Read(dir + "/argv"), instDir + "/Flintmark\n-ps=" + name + "\n-fp=" + instDir + "\n-fn=12\n");
    // The loader runs in the installation folder.
    EXPECT_EQ(Read(dir + "/cwd"), instDir + "\n");
    EXPECT_TRUE(fs::exists(work + "/CopyInst.sh"));
  }
  // After the good run the headless host answered Yes: the copy ran.
  EXPECT_TRUE(qhtest::waitUntil([&] { return Read(work + "/api.h") == "new header"; }));

  // A copy command line that would not fit: refused before anything runs.
  fs::remove(dir + "/argv");
  std::string out;
  // A 300-character argument is over the 259-character limit the message names.
  EXPECT_EQ(Cli({"fwu-start", std::string(300, 'a')}, &out, work), 1) << out;
  EXPECT_NE(out.find("Firmware update error: Unable to start firmware update"), std::string::npos) << out;
  EXPECT_NE(out.find("The copy command line is longer than 259 characters."), std::string::npos) << out;
  // The argv file was removed before this run, so its absence shows the loader did not run.
  EXPECT_FALSE(fs::exists(dir + "/argv"));

  // An instrument that answers no version request: the error box, no loader.
  peer.SetResponder([](const Bytes& m) {
    const bool version = (m[2] == 0xFE && m[3] == 0x5F) || (m[2] == 0x24 && m[3] == 0x72);
    return version ? std::vector<Bytes>{} : InstrumentPeer::Default(m);
  });
  // -w300 keeps the unanswered version requests short.
  EXPECT_EQ(Cli({"-w300", "fwu-start"}, &out, work), 1) << out;
  EXPECT_NE(out.find("Firmware update error: Unable to start firmware update, please check that the system is "
                     "running and able to communicate"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir + "/argv"));
  // Clears the setting so later tests in this process do not see it.
  unsetenv(fwu::kSettingsEnv);
}

}  // namespace
}  // namespace apitest
