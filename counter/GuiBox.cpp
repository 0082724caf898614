// Threads: see GuiBox.h.
#include "GuiBox.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace {

constexpr const char* kHelper = "libTachyraQtBox.so";
using ShowType = int (*)(const char*, const char*);

// The helper beside the module holding this code (the library, or a
// program in bin/ with the helper in lib/); null when there is none.
ShowType FindHelper() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ShowGuiErrorBox), &info) || !info.dli_fname) return nullptr;
  const std::filesystem::path dir = std::filesystem::path(info.dli_fname).parent_path();
  for (const std::filesystem::path& p : {dir / kHelper, dir.parent_path() / "lib" / kHelper}) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) continue;
    // Kept loaded: a dialog's classes must outlive the call.
    if (void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL))
      return reinterpret_cast<ShowType>(dlsym(h, "TachyraQtShowErrorBox"));
  }
  return nullptr;
}

}  // namespace

bool ShowGuiErrorBox(const char* caption, const char* text) {
  if (sizeof(void*) != 8) return false;  // no 32-bit Qt
  // Only a host that has Qt Widgets loaded can have a GUI to show it in.
  void* widgets = dlopen("libQt6Widgets.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!widgets) return false;
  dlclose(widgets);
  static const ShowType show = FindHelper();
  return show && show(caption, text) != 0;
}
