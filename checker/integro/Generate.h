// Generate mode: writes the root list, the directory lists and (with e) one
// list per file, starting in the current directory.
// Threads: main thread; file checksums are computed on the runner's pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileName.h"
#include "FsLayer.h"
#include "Options.h"
#include "ZipString.h"

namespace integro {

// One list file: every line is flushed as it is written, and a list that
// cannot be created or written raises instead of losing its lines.
// A FIFO, a device or a symbolic link where a list belongs is refused as a
// list that cannot be created.
class ListWriter {
public:
    // Returns false, leaving the file untouched, when name turns out to be
    // one of the files in keep (another open list reached through a link).
    bool Open(const std::string& name, const std::string& shownName,
              const std::vector<zkv::fs::FileId>& keep = {});
    bool IsOpen() const { return out_.IsOpen(); }
    zkv::fs::FileId Id() const { return out_.Id(); }
    void WriteLine(const std::string& text);
    void Close();

private:
    zkv::fs::OutputFile out_;
    std::string shownName_;
};

class Generator {
public:
    explicit Generator(const Options& options);
    // Returns when every list is written; raises 0xF044 at the end when some
    // directory could not be listed (the others are complete).
    void GenerateSfvFiles();

private:
    void OpenSfvAndWriteHeader(ListWriter& list, const std::string& relPath);
    void ProcessDirectory(const zkv::FileName& dir, bool isStart);
    void RecordFailedDir(const std::string& dir, int error, const std::string& why);
    static bool LineRepresentable(const std::string& text);
    static bool LineFits(const std::string& text, const std::string& crc);

    Options options_;
    std::string header_[2];
    ListWriter root_;
    zkv::ZipString startDir_;
    std::vector<std::string> failedDirs_;
    int firstDirError_ = 0;
};

}  // namespace integro
