// Which firmware is installed and which lies ready: the version check's
// bookkeeping and the scan of the installation directory for firmware files
// named <anything>_V<four hex digits>.fwu.
// Threads: any; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fwu {

inline constexpr std::uint16_t kNoVersion = 0xFFFF;
inline constexpr std::uint8_t kVersionTimeout = 3;  // the instrument answered no version request

// The instance's working values of the check.
struct FwuVersions {
  std::uint16_t Cur = kNoVersion;  // what the check reports as installed
  std::uint16_t Dll = 0;           // the library's own version
  std::uint16_t Fw = kNoVersion;   // the instrument's firmware, kNoVersion while unread
};

// The status and version of the version confirm that was used.
struct VersionAnswer {
  std::uint8_t ErrorCode = kVersionTimeout;
  std::uint16_t VersionNo = 0;
};

// The version check: asks the firmware updater's version (`askUpdater`)
// and, when that times out, the counter's own (`askCounter`); returns 3 when
// neither answered (the versions stay unknown), else 0. A version 0 of the
// library or the firmware is a debug build, which every file outranks.
std::uint8_t CheckFirmwareVersion(std::uint16_t dllVersion, const std::function<VersionAnswer()>& askUpdater,
                                  const std::function<VersionAnswer()>& askCounter, FwuVersions* v);

// Both outputs start at `cur`; *pAvail is raised to the newest firmware file
// of `dir`. 1 when that is newer than `cur`, else 0.
std::uint8_t FindNewerFirmware(const std::string& dir, std::uint16_t cur, std::uint16_t* pCur, std::uint16_t* pAvail);

// Whether a file name has the firmware form "*_V????.fwu" (letters compared
// without case, as the installation's file search did).
bool IsFirmwareFileName(std::string_view name);

// The version a firmware file name carries: the name cut at its last ".",
// read as hexadecimal from two characters after its last "_" up to the
// first character that is no hexadecimal digit (none: 0).
std::uint16_t FirmwareFileVersion(std::string_view name);

// Raises *avail to the largest version among the firmware files of `dir`.
// False when the directory holds none (or cannot be read).
bool ScanFirmwareDir(const std::string& dir, std::uint16_t* avail);

}  // namespace fwu
