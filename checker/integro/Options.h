// Command-line options: a letter counts as present when any argument
// contains "-" or "/" followed by it, anywhere in the argument.
// Threads: main thread only.
#pragma once

#include "ZipString.h"

namespace integro {

struct Options {
    bool noDirLists = false;  // x
    bool recurse = false;     // r
    bool script = false;      // s
    bool perFile = false;     // e
};

bool GetOption(int argc, const char* const* argv, const zkv::ZipString& option,
               bool caseSensitive);
Options ReadOptions(int argc, const char* const* argv);
bool HelpRequested(int argc, const char* const* argv);
bool GenerateRequested(int argc, const char* const* argv);

}  // namespace integro
