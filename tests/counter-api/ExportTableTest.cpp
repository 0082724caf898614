// The counter library's exports in both builds: exactly the plain names in
// the dynamic symbol table, and one export table of ordinals and decorated
// names, checked against the interface's own numbers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "Tachyra.h"

namespace {

// One expected export. Each export takes two adjacent ordinals: the decorated name at this odd one
// and the plain name at the next even one. For example, row {1, ...} occupies ordinals 1 and 2.
struct Row {
  unsigned ordinal;  // the decorated name's; the plain name has the next
  const char* plain;
  // Becomes the number after '@' in Decorated, so 8 yields a name ending in "@8".
  unsigned bytes;  // of the decorated name
};

// The interface's table: every export, its ordinal and its parameter bytes.
const Row kRows[] = {
    {1, "FreqCntGetAccessMode_Blocking", 4},
    {3, "FreqCntGetAccessMode_BlockingBb", 8},
    {5, "FreqCntGetConnectionMode_Blocking", 4},
    {7, "FreqCntGetConnectionMode_BlockingBb", 8},
    {9, "FreqCntGetDcCoupling_Blocking", 4},
    {11, "FreqCntGetDcCoupling_BlockingBb", 8},
    {13, "FreqCntGetFirmwareInfo_Blocking", 4},
    {15, "FreqCntGetFirmwareInfo_BlockingBb", 8},
    {17, "FreqCntGetFrequency_Blocking", 8},
    {19, "FreqCntGetFrequency_BlockingBb", 12},
    {21, "FreqCntGetGateTime_Blocking", 4},
    {23, "FreqCntGetGateTime_BlockingBb", 8},
    {25, "FreqCntGetImpedance_Blocking", 4},
    {27, "FreqCntGetImpedance_BlockingBb", 8},
    {29, "FreqCntGetInfo_Blocking", 8},
    {31, "FreqCntGetInfo_BlockingBb", 12},
    {37, "FreqCntGetReferenceOffset_Blocking", 4},
    {39, "FreqCntGetReferenceOffset_BlockingBb", 8},
    {41, "FreqCntGetSerialno_Blocking", 4},
    {43, "FreqCntGetSerialno_BlockingBb", 8},
    {45, "FreqCntGetStatus_Blocking", 4},
    {47, "FreqCntGetStatus_BlockingBb", 8},
    {49, "FreqCntGetSysclk_Blocking", 4},
    {51, "FreqCntGetSysclk_BlockingBb", 8},
    {53, "FreqCntGetTemperature_Blocking", 4},
    {55, "FreqCntGetTemperature_BlockingBb", 8},
    {57, "FreqCntGetTriggerLevel_Blocking", 4},
    {59, "FreqCntGetTriggerLevel_BlockingBb", 8},
    {61, "FreqCntGetVersion_Blocking", 4},
    {63, "FreqCntGetVersion_BlockingBb", 8},
    {65, "FreqCntInit_Blocking", 4},
    {67, "FreqCntInit_BlockingBb", 8},
    {69, "FreqCntIntf_CheckConnection", 8},
    {71, "FreqCntIntf_CheckFwu", 12},
    {73, "FreqCntIntf_ClearMailQueue", 4},
    {75, "FreqCntIntf_DbgGetIntfTestData1", 4},
    {77, "FreqCntIntf_DbgMakeError", 4},
    {79, "FreqCntIntf_DbgMakeErrorDefault", 0},
    {81, "FreqCntIntf_DbgTestFuncCall0", 0},
    {83, "FreqCntIntf_DbgTestFuncCall16", 4},
    {85, "FreqCntIntf_DbgTestFuncCall32", 4},
    {87, "FreqCntIntf_DbgTestFuncCall8", 4},
    {89, "FreqCntIntf_DecodeErrorCode", 8},
    {91, "FreqCntIntf_InstallDefaultErrorHandler", 4},
    {93, "FreqCntIntf_DecodeMail", 12},
    {95, "FreqCntIntf_DecodePrimitive", 8},
    {97, "FreqCntIntf_DeleteInstance", 8},
    {99, "FreqCntIntf_GetConfiguration", 4},
    {101, "FreqCntIntf_GetDllVersion", 0},
    {103, "FreqCntIntf_GetInstanceInfo", 32},
    {105, "FreqCntIntf_GetQueuedMailCount", 4},
    {107, "FreqCntIntf_GetThisInstanceInfo", 28},
    {109, "FreqCntIntf_Init", 20},
    {111, "FreqCntIntf_InstallErrorHandler", 8},
    {113, "FreqCntIntf_InstallLogHandler", 8},
    {115, "FreqCntIntf_InstallMailHandler", 12},
    {117, "FreqCntIntf_ReadQueuedMail", 8},
    {119, "FreqCntIntf_RemoveQueuedMail", 8},
    {121, "FreqCntIntf_SetConfiguration", 8},
    {123, "FreqCntIntf_SetDbgCfg", 4},
    {125, "FreqCntIntf_SetMaxWaitingTime", 8},
    {127, "FreqCntIntf_StartFwu", 8},
    {129, "FreqCntIntf_UninstallMailHandler", 8},
    {131, "FreqCntReadUserdata_Blocking", 12},
    {133, "FreqCntReadUserdata_BlockingBb", 16},
    {135, "FreqCntSetAccessMode_Blocking", 16},
    {137, "FreqCntSetAccessMode_BlockingBb", 20},
    {139, "FreqCntSetConnectionMode_Blocking", 8},
    {141, "FreqCntSetConnectionMode_BlockingBb", 12},
    {143, "FreqCntSetDcCoupling_Blocking", 8},
    {145, "FreqCntSetDcCoupling_BlockingBb", 12},
    {147, "FreqCntSetGateTime_Blocking", 8},
    {149, "FreqCntSetGateTime_BlockingBb", 12},
    {151, "FreqCntSetImpedance_Blocking", 8},
    {153, "FreqCntSetImpedance_BlockingBb", 12},
    {155, "FreqCntSetNvsDefault_Blocking", 8},
    {157, "FreqCntSetNvsDefault_BlockingBb", 12},
    {163, "FreqCntSetReferenceOffset_Blocking", 8},
    {165, "FreqCntSetReferenceOffset_BlockingBb", 12},
    {167, "FreqCntSetSerialno_Blocking", 12},
    {169, "FreqCntSetSerialno_BlockingBb", 16},
    {171, "FreqCntSetSysclk_Blocking", 4},
    {173, "FreqCntSetSysclk_BlockingBb", 8},
    {175, "FreqCntSetTriggerLevel_Blocking", 16},
    {177, "FreqCntSetTriggerLevel_BlockingBb", 20},
    {179, "FreqCntWriteUserdata_Blocking", 28},
    {181, "FreqCntWriteUserdata_BlockingBb", 32},
    {183, "SendFreqCntGetAccessModeReq", 4},
    {185, "SendFreqCntGetConnectionModeReq", 4},
    {187, "SendFreqCntGetDcCouplingReq", 4},
    {189, "SendFreqCntGetFirmwareInfoReq", 4},
    {191, "SendFreqCntGetFrequencyReq", 8},
    {193, "SendFreqCntGetGateTimeReq", 4},
    {195, "SendFreqCntGetImpedanceReq", 4},
    {197, "SendFreqCntGetInfoReq", 8},
    {201, "SendFreqCntGetReferenceOffsetReq", 4},
    {203, "SendFreqCntGetSerialnoReq", 4},
    {205, "SendFreqCntGetStatusReq", 4},
    {207, "SendFreqCntGetSysclkReq", 4},
    {209, "SendFreqCntGetTemperatureReq", 4},
    {211, "SendFreqCntGetTriggerLevelReq", 4},
    {213, "SendFreqCntGetVersionReq", 4},
    {215, "SendFreqCntInitReq", 4},
    {217, "SendFreqCntReadUserdataReq", 12},
    {219, "SendFreqCntSetAccessModeReq", 16},
    {221, "SendFreqCntSetConnectionModeReq", 8},
    {223, "SendFreqCntSetDcCouplingReq", 8},
    {225, "SendFreqCntSetGateTimeReq", 8},
    {227, "SendFreqCntSetImpedanceReq", 8},
    {229, "SendFreqCntSetNvsDefaultReq", 8},
    {233, "SendFreqCntSetReferenceOffsetReq", 8},
    {235, "SendFreqCntSetSerialnoReq", 12},
    {237, "SendFreqCntSetSysclkReq", 4},
    {239, "SendFreqCntSetTriggerLevelReq", 16},
    {241, "SendFreqCntWriteUserdataReq", 28},
    {243, "SendFreqCntGetManufacturerInfoReq", 4},
    {245, "FreqCntGetManufacturerInfo_Blocking", 4},
};

// Runs nm on the given library and collects the names of its defined dynamic symbols. A nonzero
// exit of nm is only an expectation failure, so the function still returns whatever it parsed,
// possibly an empty set, and the caller's comparison then fails too.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  qhtest::ChildProcess nm({"/usr/bin/nm", "-D", "--defined-only", library});
  std::set<std::string> names;
  std::istringstream lines(nm.readAll());
  EXPECT_EQ(nm.waitExit(), 0);
  for (std::string line; std::getline(lines, line);) {
    // The name is the last space-separated field of an nm line, as in "000000000001a2b0 T
    // FreqCntInit_Blocking". If a line has no space, rfind gives npos, npos + 1 wraps to 0, and
    // the whole line is taken as the name.
    const std::string name = line.substr(line.rfind(' ') + 1);
    // Blank lines give empty names and are dropped as well.
    if (!name.empty() && name.find('@') == std::string::npos) names.insert(name);  // not version nodes
  }
  return names;
}

// Builds the decorated form from a row: {65, "FreqCntInit_Blocking", 4} gives
// "_FreqCntInit_Blocking@4".
std::string Decorated(const Row& r) { return "_" + std::string(r.plain) + "@" + std::to_string(r.bytes); }

// Compares the library's table with kRows index by index, so the order of kRows must match the
// table's order, not just its contents.
TEST(ExportTableTest, TheTableIsTheInterfacesOne) {
  // Fixes the size of the expected table, so a row added to or dropped from kRows without updating
  // this count fails here first.
  ASSERT_EQ(std::size(kRows), 117u);
  std::uint32_t count = 0;
  const TachyraExportType* table = TachyraExportTable(&count);
  // Without this check, the loop, which runs to the library's count, could index past the end of
  // kRows.
  ASSERT_EQ(count, std::size(kRows));
  std::set<unsigned> ordinals;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Row& want = kRows[i];
    const TachyraExportType& row = table[i];
    SCOPED_TRACE(want.plain);
    EXPECT_EQ(row.Ordinal, want.ordinal);
    EXPECT_EQ(row.Ordinal % 2, 1u) << "decorated names stand at odd ordinals";
    // Each row claims both of its ordinals in the set. An insert that finds the number already
    // present means two rows overlap; for example, rows at 1 and 2 would collide on 2. The &&
    // skips the second insert once the first fails.
    EXPECT_TRUE(ordinals.insert(row.Ordinal).second && ordinals.insert(row.Ordinal + 1).second) << "unique";
    EXPECT_STREQ(row.PlainName, want.plain);
    EXPECT_EQ(row.DecoratedName, Decorated(want));
    // Found by the decorated (odd) and the plain (even) ordinal, by either
    // name; and the plain name is the exported symbol itself.
    EXPECT_EQ(TachyraExportByOrdinal(want.ordinal), &row);
    // The even ordinal, one above the decorated one, must resolve to the same row object, not to a
    // copy.
    EXPECT_EQ(TachyraExportByOrdinal(want.ordinal + 1), &row);
    EXPECT_EQ(TachyraExportByName(want.plain), &row);
    // The temporary string from Decorated lives until the end of the full expression, so its c_str
    // pointer stays valid during the lookup.
    EXPECT_EQ(TachyraExportByName(Decorated(want).c_str()), &row);
    // The table's function pointer must be the very address the dynamic linker finds for the plain
    // name in the global scope.
    EXPECT_EQ(reinterpret_cast<void*>(row.Function), dlsym(RTLD_DEFAULT, want.plain));
  }
  // 1 to 246 in use but for the ordinals that stay empty.
  for (unsigned ord = 1; ord <= 248; ++ord) {
    // The gaps in the numbering are 33 to 36, 159 to 162, 199 and 200, 231 and 232, and everything
    // above 246. The last row starts at 245, so its plain name uses 246. The loop runs to 248 so
    // that two numbers past the end are checked as well.
    const bool empty = (ord >= 33 && ord <= 36) || (ord >= 159 && ord <= 162) || ord == 199 || ord == 200 ||
                       ord == 231 || ord == 232 || ord > 246;
    // The ordinals collected from the table and the lookup function must both agree with the gap
    // list.
    EXPECT_EQ(ordinals.count(ord) == 0, empty) << ord;
    EXPECT_EQ(TachyraExportByOrdinal(ord) == nullptr, empty) << ord;
  }
  // Ordinal 0 lies below the first pair.
  EXPECT_EQ(TachyraExportByOrdinal(0), nullptr);
  // "FreqCntIntf_Init@20" has no leading underscore, so it matches neither the plain nor the
  // decorated form, and the lookup must fail. A null name must also give null.
  EXPECT_EQ(TachyraExportByName("FreqCntIntf_Init@20"), nullptr);
  EXPECT_EQ(TachyraExportByName(nullptr), nullptr);
}

TEST(ExportTableTest, BothBuildsExportThePlainNamesOnly) {
  // The expected set is the three table functions plus every plain name. Comparing whole sets
  // catches a missing export as well as any extra defined symbol.
  std::set<std::string> expected{"TachyraExportTable", "TachyraExportByOrdinal", "TachyraExportByName"};
  for (const Row& r : kRows) expected.insert(r.plain);
  // The same expected set applies to the 64-bit and the 32-bit library. The path is streamed into
  // the message to show which one differs.
  for (const char* library : {TACHYRA64_PATH, TACHYRA32_PATH}) EXPECT_EQ(DefinedDynamicSymbols(library), expected) << library;
}

TEST(ExportTableTest, The32BitBuildServesTheSameTableAndCallsThroughIt) {
  // An empty QEMU_I386 means configure found no emulator, so the test stops here with the hint
  // instead of failing to start the child.
  ASSERT_STRNE(QEMU_I386, "") << "qemu-i386 not found at configure time (Debian: qemu-user)";
  qhtest::ChildProcess child({QEMU_I386, TACHYRA32_TABLE});
  const std::string out = child.readAll();
  // The child's output is attached to a failing exit code so that its text is visible.
  ASSERT_EQ(child.waitExit(), 0) << out;
  std::ostringstream want;
  // Each row becomes one line of ordinal, plain name and decorated name, for example "1
  // FreqCntGetAccessMode_Blocking _FreqCntGetAccessMode_Blocking@4".
  for (const Row& r : kRows) want << r.ordinal << ' ' << r.plain << ' ' << Decorated(r) << '\n';
  // After the table listing, the helper prints one fixed line for a call made through the table.
  // It must match exactly, byte for byte.
  want << "call16 1234 data 08 10 00 20 00 00 00 01 name FREQCNT_GET_FIRMWARE_INFO_CFM\n";
  EXPECT_EQ(out, want.str());
}

}  // namespace
