// Threads: any.
#include "FwuSettings.h"

#include <cstdio>
#include <cstdlib>

#include "IniFile.h"

namespace fwu {

std::string FwuSettingsFile() {
  const char* env = std::getenv(kSettingsEnv);
  return env && *env ? env : kSettingsFile;
}

bool ReadFwuPath(std::string* path) {
  IniFile ini;
  if (!ini.Load(FwuSettingsFile())) return false;
  std::string value = ini.ReadString("FreqCnt", "FwuPath", "");
  // The value is read into 260 bytes: a longer one counts as unreadable.
  if (value.empty() || value.size() > 259) return false;
  if (value.front() != '/') {
    std::fprintf(stderr, "Tachyra: FwuPath \"%s\" in %s is not an absolute path; no firmware update\n", value.c_str(),
                 FwuSettingsFile().c_str());
    return false;
  }
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  *path = value;
  return true;
}

}  // namespace fwu
