// Threads: the calling thread.
#include "FwuRun.h"

#include <cstdio>

#include "Files.h"
#include "Spawn.h"

namespace fwu {

namespace {

// Texts for the dialogs shown by CompleteUpdate.
constexpr char kOkCaption[] = "The system has been succesfully updated.";
constexpr char kFailCaption[] = "The system has been updated but with failures.";
constexpr char kFailText[] = "Parts of your system was not updated and you must retry the firmware update.";
constexpr char kAskText[] =
    "Your DLL's and other files must also be updated.\nDo you want to update now (if not you must do it yourself "
    "later)?";
constexpr char kReadyText[] = "Your system is now ready for use.";
constexpr char kManualText[] =
    "You must copy all .dll, .h. and .lib files from the installation directory to the current directory.";
constexpr char kManualHint[] = "\n\nThis can be done easily by running the \"CopyInst.sh\" in the current directory";
constexpr char kPowerText[] =
    "Please powercycle the Mervo system and restart all applications using it before proceeding.";

// The patterns the copy step takes, in this order.
constexpr const char* kCopyPatterns[] = {"*.lib", "*.h", "*.def", "*.pdf", "*.dll"};

// One word for the shell: in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& s) {
  // Example: it's becomes 'it'\''s'. Inside single quotes the shell expands nothing, so blanks, $
  // and quotes in the path stay literal.
  std::string q = "'";
  for (const char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

}  // namespace

// The loader is expected directly inside the firmware directory.
std::string LoaderPath(const std::string& fwuPath) { return fwuPath + "/" + kLoaderName; }

// The first element is the loader's own path, used as the program's name.
std::vector<std::string> LoaderArgs(const std::string& fwuPath, const std::string& portSrvName) {
  // Each option is one argument: a server name or path holding blanks,
  // quotes or dashes stays inside its own option.
  return {LoaderPath(fwuPath), "-ps=" + portSrvName, "-fp=" + fwuPath, "-fn=" + std::to_string(kFileCountArg)};
}

// A single joined text that CheckUpdateLimits measures against kCommandRoom. The run itself passes
// LoaderArgs instead, with no quoting.
std::string LoaderCommandLine(const std::string& fwuPath, const std::string& portSrvName) {
  return LoaderPath(fwuPath) + " -ps=" + portSrvName + " -fp=\"" + fwuPath + "\"  -fn=" + std::to_string(kFileCountArg);
}

// The copy command with the argument in double quotes. CheckUpdateLimits compares its length with
// kPathRoom.
std::string CopyCommandLine(const std::string& arg) {
  return std::string(kShell) + " " + kCopyScriptName + " \"" + arg + "\"";
}

// The first limit exceeded decides the message, and an empty string means every length fits.
std::string CheckUpdateLimits(const std::string& fwuPath, const std::string& portSrvName, const std::string& arg) {
  // ">=" because each room counts a terminating zero. A path of exactly kPathRoom - 1 characters
  // passes.
  if (LoaderPath(fwuPath).size() >= kPathRoom)
    return "The firmware loader's path is longer than " + std::to_string(kPathRoom - 1) + " characters.";
  if (LoaderCommandLine(fwuPath, portSrvName).size() >= kCommandRoom)
    return "The firmware loader's command line is longer than " + std::to_string(kCommandRoom - 1) + " characters.";
  if (CopyCommandLine(arg).size() >= kPathRoom)
    return "The copy command line is longer than " + std::to_string(kPathRoom - 1) + " characters.";
  return {};
}

// True only when the loader started, ended on its own and returned status 0. Each failure prints
// its own reason to stderr.
bool RunFirmwareLoader(const std::string& fwuPath, const std::string& portSrvName) {
  const std::string loader = LoaderPath(fwuPath);
  // A missing loader is reported before any process is started.
  if (!plat::pathExists(loader)) {
    std::fprintf(stderr, "Tachyra: firmware loader %s not found\n", loader.c_str());
    return false;
  }
  // The call waits until the loader ends. Its working directory is the firmware directory.
  const plat::RunStatus st = plat::runAndWait(loader, LoaderArgs(fwuPath, portSrvName), fwuPath);
  if (!st.started) {
    std::fprintf(stderr, "Tachyra: firmware loader %s could not be started\n", loader.c_str());
    return false;
  }
  // A process that did not exit normally was ended by a signal, whose number is printed.
  if (!st.exited) {
    std::fprintf(stderr, "Tachyra: firmware loader %s was ended by signal %d\n", loader.c_str(), st.signal);
    return false;
  }
  if (st.exitCode != 0) {
    std::fprintf(stderr, "Tachyra: firmware loader %s ended with exit status %d\n", loader.c_str(), st.exitCode);
    return false;
  }
  return true;
}

// The script copies from instDir into whatever directory it is run in. CompleteUpdate starts it in
// the current directory.
std::string CopyScriptText(const std::string& instDir) {
  // The directory appears in the script only as a single-quoted word, so its characters cannot end
  // the assignment or add commands.
  std::string s =
      "#!/bin/sh\n"
      "# Copies the new libraries, headers and documents of the firmware\n"
      "# installation into the current directory, overwriting read-only files.\n"
      "inst=" + shellQuote(instDir) + "\n"
      "status=0\n";
  // An unmatched pattern stays literal in sh, and the -f test skips it. A pattern with no files
  // therefore copies nothing and does not change the status.
  for (const char* pattern : kCopyPatterns)
    s += std::string("for f in \"$inst\"/") + pattern + "; do if [ -f \"$f\" ]; then cp -f \"$f\" . || status=1; fi; done\n";
  // The script ends with 1 if any cp failed, and 0 otherwise, including when nothing was copied.
  s += "exit $status\n";
  return s;
}

// Runs the loader, prepares the copy script, shows the dialogs for the outcome and always finishes
// with the power-cycle note. Returns 0 when the loader succeeded and 1 otherwise.
int CompleteUpdate(const UpdatePlan& plan, const FwuAsk& ask) {
  const bool ok = RunFirmwareLoader(plan.FwuPath, plan.PortSrvName);
  // Copying is needed only when the firmware directory is a different directory from the current
  // one. Equal texts, or two paths that plat::sameDirectory resolves to one place, count as the
  // same.
  const bool differ = !plan.FwuPath.empty() && plan.FwuPath != plan.CurrentDir &&
                      !plat::sameDirectory(plan.FwuPath, plan.CurrentDir);
  // The script is placed in the current directory.
  const std::string script = plan.CurrentDir + "/" + kCopyScriptName;
  std::string writeError;
  bool written = false;
  // An empty current directory is reported as unreadable rather than written to "/".
  if (differ && plan.CurrentDir.empty()) {
    writeError = "the current directory cannot be read";
  } else if (differ) {
    // The script is written before the loader's result is checked, so it is on disk even when the
    // failure dialog follows.
    written = plat::replaceFile(script, CopyScriptText(plan.FwuPath), plat::kScriptFileMode, &writeError);
    if (!written) std::fprintf(stderr, "Tachyra: %s: %s\n", script.c_str(), writeError.c_str());
  }

  // The branches are checked in order, so a loader failure is shown first even when copying would
  // also be needed. Only the question dialog passes true, and only its answer is used.
  if (!ok) {
    ask({kFailText, kFailCaption, false});
  } else if (!differ) {
    ask({kReadyText, kOkCaption, false});
  } else if (!written) {
    // Nothing runs after a failed write: the user copies by hand.
    ask({std::string(kManualText) + "\n\n\"" + kCopyScriptName + "\" could not be written to the current directory (" +
             writeError + ").",
         kOkCaption, false});
  } else if (ask({kAskText, kOkCaption, true})) {
    // The shell by its full path and the script we have just written: no
    // program or script placed in the current directory is taken instead.
    if (!plat::spawnDetached(kShell, {"sh", script, plan.Arg}, plan.CurrentDir)) {
      // When the shell cannot be started, the user is sent to the manual copy with the script
      // hint.
      std::fprintf(stderr, "Tachyra: %s could not be started\n", kShell);
      ask({std::string(kManualText) + kManualHint, "", false});
    }
  } else {
    ask({std::string(kManualText) + kManualHint, "", false});
  }
  // Shown after every branch, including a failed update.
  ask({kPowerText, "", false});
  // The exit code reflects only the loader. Failures in writing or copying the script do not
  // change it.
  return ok ? 0 : 1;
}

}  // namespace fwu
