// The shared library itself: loading and unloading it without a call starts
// no thread, and its export table serves every row by ordinal and by either
// name, with the interface test calls behind them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "Tachyra.h"

namespace {

// Counts the entries under /proc/self/task, one per thread of this process, so that a thread the
// library starts and leaves running shows as a higher number.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count is taken before dlopen, after it and after dlclose. A thread started by the library's
// load or unload, and still running at either check, makes the counts differ.
TEST(TachyraLibrary, LoadAndUnloadWithoutACallStartNoThread) {
  const std::size_t before = Threads();
  void* h = dlopen(TACHYRA64_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  EXPECT_EQ(Threads(), before);
  EXPECT_EQ(dlclose(h), 0);
  EXPECT_EQ(Threads(), before);
}

TEST(TachyraLibrary, ExportTableServesOrdinalsAndBothNames) {
  void* h = dlopen(TACHYRA64_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto table = reinterpret_cast<decltype(&TachyraExportTable)>(dlsym(h, "TachyraExportTable"));
  auto byOrdinal = reinterpret_cast<decltype(&TachyraExportByOrdinal)>(dlsym(h, "TachyraExportByOrdinal"));
  auto byName = reinterpret_cast<decltype(&TachyraExportByName)>(dlsym(h, "TachyraExportByName"));
  ASSERT_TRUE(table && byOrdinal && byName);
  std::uint32_t count = 0;
  const TachyraExportType* rows = table(&count);
  ASSERT_GT(count, 0u);
  // Each row must have an odd ordinal, and be found under both that ordinal and the next one. For
  // example, the row at 83 is also found at 84. Each row must also be found under both of its
  // names. Only the plain name is a dynamic symbol, and it must resolve to the row's function.
  for (std::uint32_t i = 0; i < count; ++i) {
    const TachyraExportType& r = rows[i];
    SCOPED_TRACE(r.PlainName);
    EXPECT_EQ(r.Ordinal % 2, 1u);
    EXPECT_EQ(byOrdinal(r.Ordinal), &r);
    EXPECT_EQ(byOrdinal(r.Ordinal + 1), &r);
    EXPECT_EQ(byName(r.PlainName), &r);
    EXPECT_EQ(byName(r.DecoratedName), &r);
    EXPECT_EQ(reinterpret_cast<void*>(r.Function), dlsym(h, r.PlainName)) << "exported under its plain name";
    EXPECT_EQ(dlsym(h, r.DecoratedName), nullptr);
  }
  // Lookups with no matching row return null.
  EXPECT_EQ(byOrdinal(33), nullptr);
  EXPECT_EQ(byName("nothing"), nullptr);

  // The row at ordinal 83 is the 16-bit test call. Called through the table, it must hand its
  // argument back, so 0x1234 goes in and 0x1234 comes out.
  const TachyraExportType* r16 = byOrdinal(83);
  ASSERT_NE(r16, nullptr);
  EXPECT_STREQ(r16->DecoratedName, "_FreqCntIntf_DbgTestFuncCall16@4");
  EXPECT_EQ(reinterpret_cast<decltype(&FreqCntIntf_DbgTestFuncCall16)>(r16->Function)(0x1234), 0x1234);
  FreqCntIntfTestDataType d{};
  reinterpret_cast<decltype(&FreqCntIntf_DbgGetIntfTestData1)>(byOrdinal(75)->Function)(&d);
  // memcmp compares raw bytes, so byte order and any padding in the 8-byte record count as well as
  // the field values.
  const std::uint8_t expect[8] = {0x08, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(&d, expect, 8));
  dlclose(h);
}

}  // namespace
