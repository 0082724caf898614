// The export table: ordinal, plain name, decorated name and function of
// every export, generated from the one list below. The decorated names'
// byte counts are checked against the functions' own parameter lists as a
// 32-bit caller passes them, in both builds.
// Threads: any; the table is constant.
#include <cstdint>
#include <cstring>

#include "Abi32.h"
#include "Corvane.h"

namespace {

// X(ordinal, name, bytes): ordinals follow the order in which run-time
// loaders bind the library; later additions only append.
#define CORVANE_EXPORT_LIST(X)              \
  X(1, VornConnectLocal, 12)                \
  X(2, VornConnectLocalAutoPid, 12)         \
  X(3, VornDisconnect, 4)                   \
  X(4, VornSendPacketToServer, 12)          \
  X(5, VornSendPendingPacketsToServer, 4)   \
  X(6, VornGetPacketFromServer, 12)         \
  X(7, VornStartServer, 12)                 \
  X(8, VornStopServer, 4)                   \
  X(9, VornSetTransportLayer, 12)           \
  X(10, VornGetTransportLayer, 12)          \
  X(11, VornGetErrorString, 4)              \
  X(12, VornGetClientDllVersion, 4)         \
  X(13, VornGetServerVersion, 8)            \
  X(14, VornGetConnectionCount, 8)          \
  X(15, VornSendPacketToServerAndWait, 28)  \
  X(16, VornTestTargetConnection, 8)        \
  X(17, VornGetLumoVersion, 12)             \
  X(18, VornGetSwBuildInfo, 32)             \
  X(19, VornMemoryRead, 24)                 \
  X(20, VornMemoryWrite, 24)                \
  X(21, VornMemorySet, 24)                  \
  X(22, VornMemorySetDefault, 16)           \
  X(23, VornRamRead, 20)                    \
  X(24, VornRamWrite, 16)                   \
  X(25, VornRamSet, 20)                     \
  X(26, VornNvsRead, 20)                    \
  X(27, VornNvsWrite, 20)                   \
  X(28, VornNvsSetDefault, 8)               \
  X(29, VornStrSendPacket, 8)               \
  X(30, VornStrSendPacketQuery, 24)         \
  X(31, VornWaitForEvent, 12)               \
  X(32, VornResetEvent, 8)                  \
  X(33, VornWaitForEvents, 12)

#define CORVANE_CHECK(ord, name, bytes)                                                      \
  static_assert(abi32::ParamBytes(&name) == (bytes), "decorated byte count of " #name " is wrong");
CORVANE_EXPORT_LIST(CORVANE_CHECK)
#undef CORVANE_CHECK

#define CORVANE_ROW(ord, name, bytes) \
  {(ord), #name, "_" #name "@" #bytes, reinterpret_cast<void (*)(void)>(&name)},
const CorvaneExportType kExports[] = {CORVANE_EXPORT_LIST(CORVANE_ROW)};
#undef CORVANE_ROW

constexpr std::uint32_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);
static_assert(kExportCount == 33);

// Ordinals run 1, 2, 3, ... in list order, so a lookup by ordinal is also
// an index and no two rows share one.
#define CORVANE_ORDINAL(ord, name, bytes) (ord),
constexpr unsigned kOrdinals[] = {CORVANE_EXPORT_LIST(CORVANE_ORDINAL)};
#undef CORVANE_ORDINAL
constexpr bool OrdinalsInOrder() {
  for (unsigned i = 0; i < sizeof(kOrdinals) / sizeof(kOrdinals[0]); ++i)
    if (kOrdinals[i] != i + 1) return false;
  return true;
}
static_assert(OrdinalsInOrder());

}  // namespace

extern "C" {

CORVANE_API const CorvaneExportType* CorvaneExportTable(uint32_t* Count) {
  if (Count) *Count = kExportCount;
  return kExports;
}

CORVANE_API const CorvaneExportType* CorvaneExportByOrdinal(uint32_t Ordinal) {
  for (const CorvaneExportType& e : kExports)
    if (e.Ordinal == Ordinal) return &e;
  return nullptr;
}

CORVANE_API const CorvaneExportType* CorvaneExportByName(const char* Name) {
  if (!Name) return nullptr;
  for (const CorvaneExportType& e : kExports)
    if (std::strcmp(e.PlainName, Name) == 0 || std::strcmp(e.DecoratedName, Name) == 0) return &e;
  return nullptr;
}

}  // extern "C"
