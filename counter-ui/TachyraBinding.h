// Loads the counter library and binds every function Pellow uses by its
// ordinal in the library's export table (ELF has no ordinals of its own; the
// library exports a lookup by ordinal). The handle is never closed: the
// library's threads and exit handlers live as long as the process.
// Threads: the GUI thread, once at start.
#pragma once

#include <string>

#include "CounterApi.h"

// Fills `api`; false with `error` set when the library cannot be loaded or
// an ordinal is missing or names another function.
bool BindTachyra(const std::string& libraryPath, CounterApi& api, std::string& error);

// Where the program looks for the library: $TACHYRA when set, else
// <dir>/../lib/libTachyra.so (the build and install layout), else
// <dir>/libTachyra.so, with <dir> the program's own folder.
std::string FindTachyra(const std::string& programDir);
