// The export table: ordinal, plain name, decorated name and function of
// every export, generated from the list in ExportList.h. The decorated
// names' byte counts are checked against the functions' own parameter lists
// as a 32-bit caller passes them, and the ordinals against the rules of the
// interface, in both builds.
// Threads: any; the table is constant.
#include <cstdint>
#include <cstring>

#include "Abi32.h"
#include "ExportList.h"
#include "Tachyra.h"

namespace {

#define TACHYRA_CHECK(ord, name, bytes)                                                              \
  static_assert(abi32::ParamBytes(&name) == (bytes), "decorated byte count of " #name " is wrong"); \
  static_assert((ord) % 2 == 1 && (ord) >= 1 && (ord) + 1 <= 246, "ordinal of " #name " out of range");
TACHYRA_EXPORT_LIST(TACHYRA_CHECK)
#undef TACHYRA_CHECK

#define TACHYRA_ROW(ord, name, bytes) \
  {(ord), #name, "_" #name "@" #bytes, reinterpret_cast<void (*)(void)>(&name)},
const TachyraExportType kExports[] = {TACHYRA_EXPORT_LIST(TACHYRA_ROW)};
#undef TACHYRA_ROW

constexpr std::uint32_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);

// Ordinals that stay empty in the interface.
constexpr bool Reserved(unsigned ord) {
  return (ord >= 33 && ord <= 36) || (ord >= 159 && ord <= 162) || ord == 199 || ord == 200 || ord == 231 ||
         ord == 232;
}

// Strictly ascending odd ordinals: no two rows share a decorated or a plain
// ordinal, and none takes an ordinal that stays empty.
#define TACHYRA_ORDINAL(ord, name, bytes) (ord),
constexpr unsigned kOrdinals[] = {TACHYRA_EXPORT_LIST(TACHYRA_ORDINAL)};
#undef TACHYRA_ORDINAL
constexpr bool OrdinalsValid() {
  for (unsigned i = 0; i < sizeof(kOrdinals) / sizeof(kOrdinals[0]); ++i) {
    if (Reserved(kOrdinals[i]) || Reserved(kOrdinals[i] + 1)) return false;
    if (i > 0 && kOrdinals[i] <= kOrdinals[i - 1]) return false;
  }
  return true;
}
static_assert(OrdinalsValid(), "export ordinals must ascend, be odd and avoid the empty ones");

}  // namespace

extern "C" {

TACHYRA_API const TachyraExportType* TachyraExportTable(uint32_t* Count) {
  if (Count) *Count = kExportCount;
  return kExports;
}

TACHYRA_API const TachyraExportType* TachyraExportByOrdinal(uint32_t Ordinal) {
  for (const TachyraExportType& e : kExports)
    if (e.Ordinal == Ordinal || e.Ordinal + 1 == Ordinal) return &e;
  return nullptr;
}

TACHYRA_API const TachyraExportType* TachyraExportByName(const char* Name) {
  if (!Name) return nullptr;
  for (const TachyraExportType& e : kExports)
    if (std::strcmp(e.PlainName, Name) == 0 || std::strcmp(e.DecoratedName, Name) == 0) return &e;
  return nullptr;
}

}  // extern "C"
