#include "FileSearch.h"

#include <cerrno>
#include <map>
#include <utility>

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
    // The reported start path, lexically made full. Directories are entered
    // from the start directory by their relative paths, never through this
    // text: a start path whose directories hold a '\' could not be found
    // again from it.
    ZipString start(startPath_.c_str());
    PathExists(start);
    AppendBackslash(start);
    const FileName given = startPath_;
    startPath_ = FileName(start);
    const std::size_t startLength = startPath_.size();

    dirQueue_.clear();
    results.clear();
    skipped.clear();
    currentDir_ = startPath_;

    if (fs::ChangeDir(given) != 0) {
        throw ZkvException("ZkvStdl37", 148, kErrDirNotFound, startPath_, "");
    }
    const fs::SavedDir startDir;
    // Every directory the walk has met, by device and inode: a link back
    // into the tree (or two links to one place) is walked once, so a link
    // loop cannot trap the walk.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> walked;
    if (const auto id = fs::DirectoryId(".")) walked.emplace(std::pair(id->device, id->inode), std::string(1, '.'));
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
        const std::string relative = std::string(dir.c_str()).substr(std::min(startLength, dir.size()));
        const bool entered = startDir.Restore() && (relative.empty() || fs::ChangeDir(relative) == 0);
        if (!entered) {
            refuse(dir, errno, true);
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
            if (isDir && recurse) {
                const auto [place, fresh] = walked.emplace(std::pair(entry.id.device, entry.id.inode), reported(text));
                if (!fresh) {
                    std::string reason = "the same directory as ";
                    reason.append(place->second).append(", not walked again");
                    skipped.push_back({reported(text), std::move(reason), true});
                    continue;
                }
            }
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
