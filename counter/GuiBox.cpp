// Threads: see GuiBox.h.
#include "GuiBox.h"

bool ShowGuiErrorBox(const char*, const char*) { return false; }
