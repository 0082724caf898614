// Running a firmware update once the instrument's instance has let go of
// the port server: the loader Flintmark of the installation directory,
// started with an argument vector (no shell) in that directory and waited
// for; the copy script CopyInst.sh that brings the installation's libraries
// and headers into the program's directory; and the boxes that tell the
// user how it went.
// Threads: the calling thread; it is blocked while the loader runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fwu {

inline constexpr char kLoaderName[] = "Flintmark";
inline constexpr char kCopyScriptName[] = "CopyInst.sh";
inline constexpr char kShell[] = "/bin/sh";
inline constexpr int kFileCountArg = 12;

// The rooms the paths and command lines are built in; anything that would
// not fit is refused before the update starts, never cut.
inline constexpr std::size_t kPathRoom = 260;
inline constexpr std::size_t kCommandRoom = 520;

// One message box: OK, or Yes and No with a question icon.
struct FwuBox {
  std::string Text;
  std::string Caption;
  bool YesNo = false;
};
// Shows a box; true for Yes (and for OK).
using FwuAsk = std::function<bool(const FwuBox&)>;

inline constexpr char kStartErrorCaption[] = "Firmware update error";
inline constexpr char kStartErrorText[] =
    "Unable to start firmware update, please check that the system is running and able to communicate";

std::string LoaderPath(const std::string& fwuPath);
std::vector<std::string> LoaderArgs(const std::string& fwuPath, const std::string& portSrvName);
// The argument vectors as one line, for the length limits and for traces.
std::string LoaderCommandLine(const std::string& fwuPath, const std::string& portSrvName);
std::string CopyCommandLine(const std::string& arg);

// Empty when the loader's path and command line and the copy command line
// fit their rooms; otherwise the text that says which does not.
std::string CheckUpdateLimits(const std::string& fwuPath, const std::string& portSrvName, const std::string& arg);

// True when the loader was there, ran and ended with exit status 0. A loader
// killed by a signal has failed. Why it failed goes to standard error.
bool RunFirmwareLoader(const std::string& fwuPath, const std::string& portSrvName);

// The copy script: for each of *.lib, *.h, *.def, *.pdf and *.dll in the
// installation directory, copy the files into the current directory,
// overwriting read-only ones. The directory is quoted for the shell whatever
// characters it holds.
std::string CopyScriptText(const std::string& instDir);

struct UpdatePlan {
  std::string FwuPath;      // the installation directory (absolute)
  std::string PortSrvName;  // handed to the loader
  std::string Arg;          // handed to the copy script
  std::string CurrentDir;   // where the program runs and the script goes (absolute)
};

// Runs the loader, writes and offers the copy script when the program runs
// outside the installation directory, shows the boxes, and returns the exit
// status the process ends with: 0 after a good loader run, else 1.
int CompleteUpdate(const UpdatePlan& plan, const FwuAsk& ask);

}  // namespace fwu
