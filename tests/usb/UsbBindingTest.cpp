// Loading the driver libraries: what each exports, binding by name, the
// failures that leave nothing bound, and where the second one is looked for.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "HalyardTransport.h"
#include "KestrelTransport.h"

namespace {

// Reads nm's dynamic symbol table and keeps only names typed T or W, the defined code symbols,
// global or weak. Lines that do not split into three fields are skipped, and a failed popen yields
// an empty set.
std::set<std::string> exportedFunctions(const std::string& lib) {
  std::set<std::string> names;
  FILE* p = popen(("nm -D --defined-only " + lib).c_str(), "r");
  if (!p) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], type, name[400];
    if (std::sscanf(line, "%63s %c %399s", addr, &type, name) == 3 && (type == 'T' || type == 'W')) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(UsbBinding, LibrariesExportExactlyTheirEntryPoints) {
  const std::set<std::string> kestrel = exportedFunctions(KESTREL_LIB);
  const std::set<std::string> halyard = exportedFunctions(HALYARD_LIB);
  EXPECT_EQ(kestrel.size(), 16u);
  EXPECT_EQ(halyard.size(), 25u);
  KestrelBinding k;
  ASSERT_EQ(k.Load(KESTREL_LIB), 0);
  // Treats the entry-point struct as an array of pointers, so the slot count is its size over
  // sizeof(void*) and Load must have filled every slot.
  const auto* kp = reinterpret_cast<void* const*>(&k.Api());
  for (std::size_t i = 0; i < sizeof(KestrelEntryPoints) / sizeof(void*); ++i) EXPECT_NE(kp[i], nullptr) << i;
  std::uint32_t version = 0;
  EXPECT_EQ(k.Api().GetVersion(&version), 0);
  EXPECT_NE(version, 0u);
  // Entry points the port server only binds answer, never crash.
  EXPECT_EQ(k.Api().ResetDevice(nullptr), ENOTSUP);
  EXPECT_EQ(k.Api().PipeOut(nullptr, 0, nullptr, 0), ENXIO) << "before KestrelInitialize";

  HalyardBinding h;
  // The first candidate does not exist, so a 0 here shows that Load moves on to the next one
  // instead of stopping.
  ASSERT_EQ(h.Load({"/nonexistent/libHalyard.so", HALYARD_LIB}), 0) << "the next candidate is tried";
  const auto* hp = reinterpret_cast<void* const*>(&h.Api());
  for (std::size_t i = 0; i < sizeof(HalyardEntryPoints) / sizeof(void*); ++i) EXPECT_NE(hp[i], nullptr) << i;
  EXPECT_EQ(h.Api().CyclePort(nullptr), ENOTSUP);
  EXPECT_EQ(h.Api().OpenDevice(nullptr), ENXIO) << "before HalyardInitialize";
}

TEST(UsbBinding, MissingLibraryOrEntryPointBindsNothing) {
  struct Row {
    const char* legend;
    std::string file;
    int error;
  } rows[] = {
      {"no such file", "/nonexistent/libKestrel.so", ELIBACC},
      {"an entry point missing", PARTIAL_LIB, ELIBBAD},
  };
  // Both failures must leave the binding unbound with its pointers null: a file that cannot be
  // opened answers ELIBACC, and a library lacking an entry point answers ELIBBAD.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.legend);
    KestrelBinding k;
    EXPECT_EQ(k.Load(r.file), r.error);
    EXPECT_FALSE(k.Bound());
    EXPECT_EQ(k.Api().Initialize, nullptr);
    HalyardBinding h;
    EXPECT_EQ(h.Load({r.file}), r.error);
    EXPECT_FALSE(h.Bound());
    EXPECT_EQ(h.Api().GetDllVersion, nullptr);
  }
}

TEST(UsbBinding, SecondLibraryFallbacksLieBesideTheProgram) {
  // Given a program folder, the bare name comes first, then two paths relative to that folder; an
  // empty folder gives only the bare name, so no relative path is formed.
  EXPECT_EQ(HalyardBinding::Candidates("/opt/q/bin"),
            (std::vector<std::string>{"libHalyard.so", "/opt/q/bin/../Dll/libHalyard.so",
                                      "/opt/q/bin/../../Halyard/Dll/libHalyard.so"}));
  EXPECT_EQ(HalyardBinding::Candidates(""), (std::vector<std::string>{"libHalyard.so"}))
      << "an unknown program folder never becomes the current directory";
}

}  // namespace
