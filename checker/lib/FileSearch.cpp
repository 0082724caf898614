#include "FileSearch.h"

#include "FileUtil.h"
#include "FsLayer.h"
#include "ZkvException.h"

namespace zkv {

FileSearch::FileSearch(const FileName& start) { SetPath(start); }

void FileSearch::SetPath(FileName path) {
    AppendBackslash(path);
    startPath_ = path;
}

void FileSearch::SetCallbacks(Callback fileCallback, Callback dirCallback,
                              Callback dirErrorCallback) {
    fileCallback_ = std::move(fileCallback);
    dirCallback_ = std::move(dirCallback);
    dirErrorCallback_ = std::move(dirErrorCallback);
}

void FileSearch::PushDir(const FileName& name) {
    ZipString text(name.c_str());
    // The start directory is queued with an empty name; it already ends
    // with its separator.
    if (!text.empty()) text += ZipString("\\");
    text.Prepend(currentDir_);
    dirQueue_.emplace_back(text);
}

bool FileSearch::PopDir(FileName& next) {
    if (dirQueue_.empty()) return false;
    next = dirQueue_.front();
    dirQueue_.pop_front();
    currentDir_ = next;
    return true;
}

void FileSearch::Search(bool recurse, bool collectDirs, bool collectFiles, bool fullPaths) {
    CurrentDirGuard guard;
    ZipString start(startPath_.c_str());
    PathExists(start);
    AppendBackslash(start);
    startPath_ = FileName(start);
    const std::size_t startLength = startPath_.size();

    dirQueue_.clear();
    results.clear();
    skipped.clear();
    currentDir_ = startPath_;

    if (fs::ChangeDir(startPath_) != 0) {
        throw ZkvException("ZkvStdl37", 148, kErrDirNotFound, startPath_, "");
    }
    PushDir(FileName(""));

    auto reported = [&](const std::string& text) {
        return fullPaths ? text : text.substr(std::min(startLength, text.size()));
    };
    // Returns when the callback lets the walk go on; raises otherwise.
    auto refuse = [&](const FileName& dir, int error, bool entering) {
        lastDirError = error;
        if (dirErrorCallback_ && dirErrorCallback_(dir)) return;
        if (entering) {
            throw ZkvException("ZkvStdl37", dirErrorCallback_ ? 166 : 171, kErrDirNotFound, dir, "");
        }
        throw ZkvException("ZkvStdl37", 187, kErrSystem, static_cast<std::uint32_t>(error));
    };

    FileName dir;
    std::vector<fs::DirEntry> entries;
    while (PopDir(dir)) {
        if (int error = fs::ChangeDir(dir); error != 0) {
            refuse(dir, error, true);
            continue;
        }
        if (int error = fs::ListDir(".", entries); error != 0) {
            refuse(dir, error, false);
            continue;
        }
        for (const fs::DirEntry& entry : entries) {
            std::string text = std::string(currentDir_.c_str()) + entry.name;
            if (entry.kind == fs::EntryKind::Skipped) {
                skipped.push_back({reported(text), entry.skipReason});
                continue;
            }
            if (entry.name.find('\\') != std::string::npos) {
                skipped.push_back({reported(text), "name holds a backslash"});
                continue;
            }
            const bool isDir = entry.kind == fs::EntryKind::Directory;
            if (isDir) text += '\\';
            FileName record(reported(text));
            const bool collect = isDir ? collectDirs : collectFiles;
            const Callback& callback = isDir ? dirCallback_ : fileCallback_;
            if (collect) {
                if (!callback || callback(record)) results.push_back(record);
            } else if (callback) {
                callback(record);
            }
            if (isDir && recurse) PushDir(FileName(entry.name));
        }
    }
}

}  // namespace zkv
