// Threads: any.
#include "FwuVersion.h"

#include <cctype>
#include <vector>

#include "Files.h"

namespace fwu {

// The updater's answer is final unless it timed out. Example: updater times out, counter answers
// with version 0x0102, library is 0x0105, so Fw is 0x0102 and Cur is 0x0102.
std::uint8_t CheckFirmwareVersion(std::uint16_t dllVersion, const std::function<VersionAnswer()>& askUpdater,
                                  const std::function<VersionAnswer()>& askCounter, FwuVersions* v) {
  *v = FwuVersions{};
  v->Dll = dllVersion;
  VersionAnswer answer = askUpdater();
  if (answer.ErrorCode == kVersionTimeout) answer = askCounter();
  if (answer.ErrorCode == kVersionTimeout) return kVersionTimeout;
  // Another error leaves the firmware's version unread.
  if (answer.ErrorCode == 0) v->Fw = answer.VersionNo;
  // Cur of 0 lets any file version above 0 count as newer in FindNewerFirmware.
  const bool debug = v->Dll == 0 || (answer.ErrorCode == 0 && answer.VersionNo == 0);
  if (debug)
    v->Cur = 0;
  else
    v->Cur = v->Fw < v->Dll ? v->Fw : v->Dll;  // an unread firmware (0xFFFF) leaves the library's
  return 0;
}

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool IsFirmwareFileName(std::string_view name) {
  // "*" may be empty; each "?" is one character.
  constexpr std::string_view tail = "_v????.fwu";
  // Only the last ten characters are compared, so "_V1234.fwu" alone matches, while a shorter name
  // such as "_V1.fwu" does not.
  if (name.size() < tail.size()) return false;
  const std::string_view end = name.substr(name.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (tail[i] != '?' && lower(end[i]) != tail[i]) return false;
  return true;
}

std::uint16_t FirmwareFileVersion(std::string_view name) {
  // Example: "fw_V01A3.fwu" is cut to "fw_V01A3", the "_" is at index 2, and "01A3" from index 4
  // gives 0x01A3. A name ending in "_" or "_V" yields 0.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  const auto us = name.rfind('_');
  if (us == std::string_view::npos || us + 2 > name.size()) return 0;
  std::uint32_t value = 0;
  for (const char c : name.substr(us + 2)) {
    const int d = hexValue(c);
    if (d < 0) break;
    value = value * 16 + static_cast<std::uint32_t>(d);
    if (value > 0xFFFF) return 0xFFFF;  // cannot happen with four digits; never wraps
  }
  return static_cast<std::uint16_t>(value);
}

bool ScanFirmwareDir(const std::string& dir, std::uint16_t* avail) {
  std::vector<std::string> names;
  if (!plat::listFiles(dir, &names)) return false;
  // *avail is only raised, never reset, and a matching file whose version reads 0 still makes the
  // result true.
  bool any = false;
  for (const std::string& n : names) {
    if (!IsFirmwareFileName(n)) continue;
    any = true;
    const std::uint16_t v = FirmwareFileVersion(n);
    if (v > *avail) *avail = v;
  }
  return any;
}

std::uint8_t FindNewerFirmware(const std::string& dir, std::uint16_t cur, std::uint16_t* pCur, std::uint16_t* pAvail) {
  *pCur = *pAvail = cur;
  if (!ScanFirmwareDir(dir, pAvail)) return 0;
  return *pAvail > *pCur ? 1 : 0;
}

}  // namespace fwu
