// Threads: see TachyraBinding.h.
#include "TachyraBinding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ExportList.h"

namespace {

// The decorated (odd) ordinal of every export, by plain name, from the
// library's own list: the program and the library cannot disagree.
namespace ord {
#define PELLOW_ORDINAL(ordinal, name, bytes) constexpr std::uint32_t name = ordinal;
// Each row of the export list becomes a constant in `ord` named after its export.
TACHYRA_EXPORT_LIST(PELLOW_ORDINAL)
#undef PELLOW_ORDINAL
}  // namespace ord

using ByOrdinalType = decltype(&::TachyraExportByOrdinal);

}  // namespace

// On any failure it returns false with `error` set, and `api` is not touched.
bool BindTachyra(const std::string& libraryPath, CounterApi& api, std::string& error) {
  if (libraryPath.empty()) {
    error = "no counter library path";
    return false;
  }
  // RTLD_NOW resolves every symbol at load time, so a library with unresolved dependencies fails
  // here rather than on a later call.
  void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = why ? why : "cannot load " + libraryPath;
    return false;
  }
  // This is the only symbol looked up by name; every counter function is reached through it by
  // ordinal.
  auto byOrdinal = reinterpret_cast<ByOrdinalType>(dlsym(handle, "TachyraExportByOrdinal"));
  if (!byOrdinal) {
    error = libraryPath + " has no export table";
    return false;
  }
  CounterApi bound;
// Each function's row must exist, carry a function pointer, and have a plain name equal to the
// name in the list; otherwise binding stops with the ordinal in the error.
#define PELLOW_BIND(name)                                                                       \
  {                                                                                             \
    const TachyraExportType* row = byOrdinal(ord::name);                                        \
    if (!row || !row->Function || !row->PlainName || std::strcmp(row->PlainName, #name) != 0) { \
      error = "ordinal " + std::to_string(ord::name) + " of " + libraryPath + " is not " #name; \
      return false;                                                                             \
    }                                                                                           \
    bound.name = reinterpret_cast<decltype(bound.name)>(row->Function);                         \
  }
  PELLOW_COUNTER_FUNCTIONS(PELLOW_BIND)
#undef PELLOW_BIND
  api = bound;
  return true;
}

std::string FindTachyra(const std::string& programDir) {
  // A non-empty TACHYRA variable wins without any check that the file exists.
  if (const char* env = std::getenv("TACHYRA"); env && *env) return env;
  namespace fs = std::filesystem;
  const fs::path dir(programDir);
  // An install's library folder (lib or lib/<multiarch>), the build's lib,
  // then beside the program.
  for (const fs::path& p : {dir / ".." / PELLOW_INSTALL_LIBDIR / "libTachyra.so", dir / ".." / "lib" / "libTachyra.so",
                            dir / "libTachyra.so"}) {
    std::error_code ec;
    // The error_code overloads keep filesystem errors from throwing; an existence check that fails
    // counts as not found.
    if (fs::exists(p, ec)) return fs::weakly_canonical(p, ec).string();
  }
  // When nothing is found, the build's lib path is returned anyway, so the load error names a
  // concrete file.
  return (dir / ".." / "lib" / "libTachyra.so").string();
}
