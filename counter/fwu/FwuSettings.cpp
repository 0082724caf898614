// Threads: any.
#include "FwuSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "IniFile.h"

namespace fwu {
namespace {

// The setting as read, or the reason it cannot be used (with *relative set
// when the only fault is a relative path).
std::string ReadSetting(std::string* path, bool* relative) {
  const std::string file = FwuSettingsFile();
  std::error_code ec;
  // The ini module reads a missing file as an empty one.
  if (!std::filesystem::exists(file, ec)) return "the settings file " + file + " does not exist";
  IniFile ini;
  if (!ini.Load(file)) return "the settings file " + file + " cannot be read (" + std::strerror(errno) + ")";
  std::string value = ini.ReadString("FreqCnt", "FwuPath", "");
  if (value.empty()) return "the settings file " + file + " holds no FwuPath in section [FreqCnt]";
  // The value is read into 260 bytes: a longer one counts as unreadable.
  if (value.size() > 259) return "FwuPath in " + file + " is longer than 259 bytes";
  if (value.front() != '/') {
    *relative = true;
    return "FwuPath \"" + value + "\" in " + file + " is not an absolute path";
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  *path = value;
  return {};
}

}  // namespace

std::string FwuSettingsFile() {
  const char* env = std::getenv(kSettingsEnv);
  return env && *env ? env : kSettingsFile;
}

bool ReadFwuPath(std::string* path) {
  bool relative = false;
  const std::string why = ReadSetting(path, &relative);
  if (relative) std::fprintf(stderr, "Tachyra: %s; no firmware update\n", why.c_str());
  return why.empty();
}

std::string FwuSetupProblem(std::string* path) {
  bool relative = false;
  if (std::string why = ReadSetting(path, &relative); !why.empty()) return why;
  std::error_code ec;
  if (!std::filesystem::is_directory(*path, ec))
    return "the installation folder " + *path + " (FwuPath in " + FwuSettingsFile() + ") is not there";
  return {};
}

}  // namespace fwu
