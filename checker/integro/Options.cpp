/*
 * Reads command-line switches by substring search. An option letter counts when "-" or "/"
 * followed by it appears anywhere in an argument after the program path. Every letter asked for
 * here is matched case-insensitively.
 */
#include "Options.h"

namespace integro {

bool GetOption(int argc, const char* const* argv, const zkv::ZipString& option,
               bool caseSensitive) {
    const zkv::ZipString dash = "-" + option;
    const zkv::ZipString slash = "/" + option;
    // Argument 0 is the program path and never an option.
    for (int i = 1; i < argc; ++i) {
        zkv::ZipString arg(argv[i]);
        arg.caseSensitive = caseSensitive;
        // Letters grouped after one prefix are not split: "-rx" sets r but not x.
        if (arg.Contains(dash) || arg.Contains(slash)) return true;
    }
    return false;
}

Options ReadOptions(int argc, const char* const* argv) {
    Options o;
    o.noDirLists = GetOption(argc, argv, "x", false);
    o.recurse = GetOption(argc, argv, "r", false);
    o.script = GetOption(argc, argv, "s", false);
    o.perFile = GetOption(argc, argv, "e", false);
    return o;
}

bool HelpRequested(int argc, const char* const* argv) {
    // Either "?" or "h" asks for help.
    return GetOption(argc, argv, "?", false) || GetOption(argc, argv, "h", false);
}

bool GenerateRequested(int argc, const char* const* argv) {
    return GetOption(argc, argv, "g", false);
}

}  // namespace integro
