// Breadth-first directory walk that reports files and directories to
// callbacks or collects them.
// Threads: one caller; the walk changes the process's current directory while
// it runs and restores it afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "FileName.h"

namespace zkv {

class FileSearch {
public:
    using Callback = std::function<bool(FileName)>;

    struct SkippedEntry {
        std::string path;    // reported-path form
        std::string reason;
        bool alreadyWalked = false;  // a directory met a second time
    };

    std::list<FileName> results;
    // Entries that were neither reported nor walked: dangling links, special
    // files, names holding '\' (which the path texts cannot carry), and
    // directories the walk already covers (a link back into the tree).
    // Collected so that callers can report them.
    std::vector<SkippedEntry> skipped;

    explicit FileSearch(const FileName& start);
    void SetPath(FileName path);
    void SetCallbacks(Callback fileCallback, Callback dirCallback, Callback dirErrorCallback);

    // Symbolic links to directories are walked like directories; a directory
    // met a second time (same device and inode) is skipped, so loops end.
    // dirErrorCallback is asked for every queued directory that cannot be
    // entered or listed: true skips it and the walk goes on, false (or no
    // callback) raises 0xF022 (cannot enter) or 0xF044 (cannot list). A
    // directory is never dropped silently.
    void Search(bool recurse, bool collectDirs, bool collectFiles, bool fullPaths);

    void PushDir(const FileName& name);
    bool PopDir(FileName& next);

    // errno of the last failure passed to dirErrorCallback.
    int lastDirError = 0;

private:
    std::deque<FileName> dirQueue_;
    FileName startPath_;
    FileName currentDir_;
    ZipString pattern_ = "*.*";
    Callback fileCallback_;
    Callback dirCallback_;
    Callback dirErrorCallback_;
};

}  // namespace zkv
