// Where the firmware installation lies: a machine-wide setting, the ini file
// /etc/xdg/Qvx/Mervo.conf (the file a system-scope QSettings of "Qvx",
// "Mervo" reads), key FwuPath in section [FreqCnt]. The environment variable
// TACHYRA_FWU_SETTINGS names another file in its place, for tests.
// Threads: any; reads the file on every call.
#pragma once

#include <string>

namespace fwu {

inline constexpr char kSettingsEnv[] = "TACHYRA_FWU_SETTINGS";
inline constexpr char kSettingsFile[] = "/etc/xdg/Qvx/Mervo.conf";

// The settings file in use.
std::string FwuSettingsFile();

// The installation directory, without a trailing separator. False when the
// setting is missing or empty, longer than its 259 characters, or not an
// absolute path: a relative one would resolve against whatever directory
// the calling program runs in, and the loader must never be taken from there.
bool ReadFwuPath(std::string* path);

// Why a firmware check or update would find nothing to compare against: the
// settings file cannot be read, holds no usable FwuPath, or that folder is
// missing. Each reason names the file or folder it looked for. Empty when
// the installation folder is there (then in *path).
std::string FwuSetupProblem(std::string* path);

}  // namespace fwu
