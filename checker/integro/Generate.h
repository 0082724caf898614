// Generate mode: writes the root list, the directory lists and (with e) one
// list per file, starting in the current directory.
// Threads: main thread; file checksums are computed on the runner's pool.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileName.h"
#include "FsLayer.h"
#include "Options.h"
#include "ZipString.h"

namespace integro {

// One list file. Lines are gathered in a buffer and written in large
// pieces; the rest goes out at Close or when the writer is destroyed (an
// error unwinding the run included), so a failure still leaves every line
// gathered before it. A FIFO, a device or a symbolic link where a list
// belongs is refused as a list that cannot be created.
class ListWriter {
public:
    enum class Opened { Yes, IsKept, Failed };
    ListWriter() = default;
    ~ListWriter();
    ListWriter(const ListWriter&) = delete;
    ListWriter& operator=(const ListWriter&) = delete;

    // IsKept, leaving the file untouched, when name turns out to be one of
    // the files in keep (another open list reached through a link); Failed
    // with error set when it cannot be created.
    Opened Open(const std::string& name, const std::string& shownName, int& error,
                const std::vector<zkv::fs::FileId>& keep = {});
    bool IsOpen() const { return out_.IsOpen(); }
    zkv::fs::FileId Id() const { return out_.Id(); }
    // entry false: a header line, which a check skips.
    void WriteLine(const std::string& text, bool entry = true);
    void Close();
    // Removes the list when this writer created it and no entry went into
    // it: after a failed run, a list of header lines alone would check as
    // complete. Never raises.
    void DiscardIfEmpty() noexcept;

private:
    void Flush();

    zkv::fs::OutputFile out_;
    std::string name_;
    std::string shownName_;
    std::string buffer_;
    std::size_t entries_ = 0;
    bool created_ = false;
};

class Generator {
public:
    explicit Generator(const Options& options);
    // Returns when every list is written. Lists that cannot be created and
    // directories that cannot be listed are reported as they are met and do
    // not stop the run; the first of them is raised at the end (0xF02E or
    // 0xF044), when every other list is complete.
    void GenerateSfvFiles();

private:
    void OpenSfvAndWriteHeader(ListWriter& list, const std::string& relPath);
    // Lists one directory for WriteLists; raises for the start directory,
    // records a failure for any other.
    void ListDirectory(const zkv::FileName& dir, bool isStart);
    // Sums every listed file on the pool and writes the lists in walk order.
    void WriteLists();
    void RecordFailedDir(const std::string& dir, int error, const std::string& why);
    void RecordFailedList(const std::string& shownName, int error);
    [[noreturn]] void RaiseFirstFailure();
    static bool LineRepresentable(const std::string& text);
    static bool LineFits(const std::string& text, const std::string& crc);

    Options options_;
    std::string header_[2];
    ListWriter root_;
    zkv::ZipString startDir_;
    // Directories are entered from here by their relative paths: the start
    // directory's own path may hold a '\', which the path texts cannot tell
    // from a separator.
    std::optional<zkv::fs::SavedDir> startHandle_;
    struct Directory {
        std::string relPath;  // below the start, with a trailing backslash
        std::vector<std::string> names;
        std::set<std::string> rewritten;  // per-file lists about to be written
    };
    std::vector<Directory> dirs_;  // in walk order, the start first
    std::vector<std::string> failedDirs_;
    int firstDirError_ = 0;
    std::vector<std::string> failedLists_;
    bool firstFailureIsList_ = false;
};

}  // namespace integro
