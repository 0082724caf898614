// The exports of both client builds and of the wrapper, as the dynamic
// symbol tables list them, and the client's export table of ordinals and
// decorated names. The 32-bit build runs under qemu-i386 against the
// 64-bit server and the simulated target.
#include <dlfcn.h>

#include <cstdio>
#include <set>

#include "RequestTestSupport.h"

namespace {

using namespace reqtest;

// Runs `nm -D --defined-only` on the library and keeps the last space-separated field of each
// line, so a line such as `<address> T VornDisconnect` yields `VornDisconnect`, and a line without
// a space is kept whole. If `popen` fails, the set comes back empty and the comparing test fails
// rather than stops.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const std::size_t blank = s.rfind(' ');
    std::string name = blank == std::string::npos ? s : s.substr(blank + 1);
    // Version-script nodes appear as absolute symbols of their own.
    if (!name.empty() && name.find('@') == std::string::npos) names.insert(name);
  }
  pclose(p);
  return names;
}

// One row of the export table as the tests expect it. The decorated name is the 32-bit form
// `_name@N`, kept alongside the plain name so both lookups can be checked against the same row.
struct ExportRow {
  unsigned ordinal;
  const char* plain;
  const char* decorated;
};

// The 33 exports with the 32-bit build's decorated names, in binding order;
// later additions append, so ordinals 1 to 32 stay as programs bound them.
const ExportRow kExports[] = {
    {1, "VornConnectLocal", "_VornConnectLocal@12"},
    {2, "VornConnectLocalAutoPid", "_VornConnectLocalAutoPid@12"},
    {3, "VornDisconnect", "_VornDisconnect@4"},
    {4, "VornSendPacketToServer", "_VornSendPacketToServer@12"},
    {5, "VornSendPendingPacketsToServer", "_VornSendPendingPacketsToServer@4"},
    {6, "VornGetPacketFromServer", "_VornGetPacketFromServer@12"},
    {7, "VornStartServer", "_VornStartServer@12"},
    {8, "VornStopServer", "_VornStopServer@4"},
    {9, "VornSetTransportLayer", "_VornSetTransportLayer@12"},
    {10, "VornGetTransportLayer", "_VornGetTransportLayer@12"},
    {11, "VornGetErrorString", "_VornGetErrorString@4"},
    {12, "VornGetClientDllVersion", "_VornGetClientDllVersion@4"},
    {13, "VornGetServerVersion", "_VornGetServerVersion@8"},
    {14, "VornGetConnectionCount", "_VornGetConnectionCount@8"},
    {15, "VornSendPacketToServerAndWait", "_VornSendPacketToServerAndWait@28"},
    {16, "VornTestTargetConnection", "_VornTestTargetConnection@8"},
    {17, "VornGetLumoVersion", "_VornGetLumoVersion@12"},
    {18, "VornGetSwBuildInfo", "_VornGetSwBuildInfo@32"},
    {19, "VornMemoryRead", "_VornMemoryRead@24"},
    {20, "VornMemoryWrite", "_VornMemoryWrite@24"},
    {21, "VornMemorySet", "_VornMemorySet@24"},
    {22, "VornMemorySetDefault", "_VornMemorySetDefault@16"},
    {23, "VornRamRead", "_VornRamRead@20"},
    {24, "VornRamWrite", "_VornRamWrite@16"},
    {25, "VornRamSet", "_VornRamSet@20"},
    {26, "VornNvsRead", "_VornNvsRead@20"},
    {27, "VornNvsWrite", "_VornNvsWrite@20"},
    {28, "VornNvsSetDefault", "_VornNvsSetDefault@8"},
    {29, "VornStrSendPacket", "_VornStrSendPacket@8"},
    {30, "VornStrSendPacketQuery", "_VornStrSendPacketQuery@24"},
    {31, "VornWaitForEvent", "_VornWaitForEvent@12"},
    {32, "VornResetEvent", "_VornResetEvent@8"},
    {33, "VornWaitForEvents", "_VornWaitForEvents@12"},
};

// Besides the 33 functions: the export table and its two lookups.
const char* const kTableExports[] = {"CorvaneExportTable", "CorvaneExportByOrdinal", "CorvaneExportByName"};

// The wrapper's exports are compared only as a set, so their order here carries no meaning.
const char* const kWrapperExports[] = {
    "VeeVornSetPath", "VeeVornInit", "VeeVornTerminate", "VeeVornGetVersion", "VeeVornGetClientDllVersion",
    "VeeVornGetServerVersion", "VeeVornTlClose", "VeeVornTlKestrel", "VeeVornTlHalyard", "VeeVornTlUart",
    "VeeVornSetUartStopBits", "VeeVornSetUartParity", "VeeVornSetUartRts", "VeeVornSetUartCts",
    "VeeVornSetUartPacketBased", "VeeVornSetUartWindowBased", "VeeVornSetUartSingleWire", "VeeVornSetCommandTimeout",
    "VeeVornSetCommandDelay", "VeeVornFlushRx", "VeeVornTxStr", "VeeVornTxRxStrWait", "VeeVornTxRxStr"};

// The expected set holds 33 plain names plus the 3 table symbols, 36 in all. Each library must
// match it exactly, so an extra or a missing export fails. The ASSERT on 33 catches a plain name
// entered twice in kExports, which would shrink the set.
TEST(Exports, BothClientBuildsExportExactlyTheirThirtyThreeNamesAndTheTable) {
  std::set<std::string> expected;
  for (const ExportRow& row : kExports) expected.insert(row.plain);
  ASSERT_EQ(expected.size(), 33u);
  for (const char* name : kTableExports) expected.insert(name);
  for (const char* library : {CORVANE64_PATH, CORVANE32_PATH})
    EXPECT_EQ(DefinedDynamicSymbols(library), expected) << library;
}

// The size check catches a duplicated entry before the comparison hides it.
TEST(Exports, WrapperExportsItsTwentyThreeNames) {
  const std::set<std::string> expected(std::begin(kWrapperExports), std::end(kWrapperExports));
  ASSERT_EQ(expected.size(), 23u);
  EXPECT_EQ(DefinedDynamicSymbols(AMBREL_PATH), expected);
}

// Row i of the library's table must equal kExports[i], so the table keeps binding order. Each
// lookup must return the address of that very row, not an equal copy. Each row's function pointer
// must be what the dynamic linker resolves for the plain name in this process.
TEST(Exports, TableFindsEveryRowByOrdinalAndByEitherName) {
  std::uint32_t count = 0;
  const CorvaneExportType* table = CorvaneExportTable(&count);
  ASSERT_EQ(count, 33u);
  for (std::uint32_t i = 0; i < count; ++i) {
    const ExportRow& want = kExports[i];
    const CorvaneExportType& row = table[i];
    EXPECT_EQ(row.Ordinal, want.ordinal);
    EXPECT_STREQ(row.PlainName, want.plain);
    EXPECT_STREQ(row.DecoratedName, want.decorated);
    EXPECT_EQ(CorvaneExportByOrdinal(want.ordinal), &row) << want.plain;
    EXPECT_EQ(CorvaneExportByName(want.plain), &row) << want.plain;
    EXPECT_EQ(CorvaneExportByName(want.decorated), &row) << want.decorated;
    EXPECT_EQ(reinterpret_cast<void*>(row.Function), dlsym(RTLD_DEFAULT, want.plain)) << want.plain;
  }
  // Ordinals start at 1, so 0 and one past the last must both miss. A decorated name without its
  // leading underscore must not match, so name lookup is exact rather than partial. A null name
  // must return null.
  EXPECT_EQ(CorvaneExportByOrdinal(0), nullptr);
  EXPECT_EQ(CorvaneExportByOrdinal(34), nullptr);
  EXPECT_EQ(CorvaneExportByName("VornMemoryRead@24"), nullptr);
  EXPECT_EQ(CorvaneExportByName(nullptr), nullptr);
}

using Client32 = ServerRig;

// Client32 is ServerRig under another name; `name` comes from that fixture. A simulated target
// connects first, then the 32-bit client runs under qemu-i386 against the 64-bit server. An empty
// QEMU_I386 means configuration found no emulator.
TEST_F(Client32, MemoryWriteAndReadUnderQemu) {
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  SimThread target(name);
  ASSERT_TRUE(target.connected());
  Child child({QEMU_I386, REQ32_CLIENT, name});
  ASSERT_TRUE(child.started());
  const int status = child.waitExit();
  const std::string output = child.readAll();
  EXPECT_EQ(status, 0) << output;
  // `rfind` at position 0 is a prefix test: the output must start with "ok ".
  EXPECT_EQ(output.rfind("ok ", 0), 0u) << output;
  EXPECT_NE(output.find(" 00020005"), std::string::npos) << output;
  // The write must have reached the simulated target's memory, not only been acknowledged to the
  // client.
  EXPECT_EQ(target.sim().Memory(3, 0x4007), 0x87);
}

}  // namespace
