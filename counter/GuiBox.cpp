// Threads: see GuiBox.h.
#include "GuiBox.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace {

constexpr const char* kHelper = "libTachyraQtBox.so";
using ShowType = int (*)(int, const char*, const char*);

// The helper beside the module holding this code (the library, or a
// program in bin/ with the helper in lib/); null when there is none.
ShowType FindHelper() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ShowGuiBox), &info) || !info.dli_fname) return nullptr;
  const std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
  for (const std::filesystem::path& p : {dir / kHelper, dir.parent_path() / "lib" / kHelper}) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) continue;
    // Kept loaded: a dialog's classes must outlive the call.
    if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL))
      return reinterpret_cast<ShowType>(dlsym(h, "TachyraQtShowBox"));
  }
  return nullptr;
}

}  // namespace

int ShowGuiBox(GuiBoxKind kind, const char* caption, const char* text) {
  if (sizeof(void*) != 8) return -1;  // no 32-bit Qt
  // Only a host that has Qt Widgets loaded can have a GUI to show it in.
  void* widgets = dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!widgets) return -1;
  dlclose(widgets);
  static const ShowType show = FindHelper();
  const int r = show ? show(static_cast<int>(kind), caption, text) : 0;
  return r == 0 ? -1 : r == 1 ? 1 : 0;
}

bool ShowGuiErrorBox(const char* caption, const char* text) {
  return ShowGuiBox(GuiBoxKind::Error, caption, text) >= 0;
}
