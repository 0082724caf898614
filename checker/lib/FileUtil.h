// Mapped files and small file-system questions, in the library's path texts
// ('\' separators; a trailing '\' marks a directory).
// Threads: any; functions using the current directory see the process's.
#pragma once

#include <cstdint>
#include <memory>

#include "FsLayer.h"
#include "ZipString.h"

namespace zkv {

// A read-only view of a whole file. Raises 0xF021 when the file cannot be
// opened (or is not a regular file), 0xF036 when it cannot be mapped (an
// empty file included), 0xF037 when the view fails. Sizes are 64-bit.
class MappedFile {
public:
    explicit MappedFile(const ZipString& name);
    const std::uint8_t* Data() const { return mapping_.Data(); }
    std::uint64_t Size() const { return mapping_.Size(); }

    // Runs visit over the whole view. Reading the view directly would end the
    // process with SIGBUS when the file is cut short meanwhile; through here
    // that raises 0xF037 with "file changed while being read". visit may be
    // abandoned midway, so it must hold nothing that needs releasing.
    void Visit(fs::ReadMapping::Visitor visit, void* context) const;

private:
    fs::ReadMapping mapping_;
    ZipString name_;
};

// The length of a regular file, or 0xFFFF when it cannot be examined.
std::uint64_t GetFileSizeByName(const ZipString& name);
bool FileExists(ZipString path);
// Replaces path by its full path (lexically, with '\' separators).
bool PathExists(ZipString& path);
// The current directory with '\' separators and a trailing '\'.
ZipString GetCurrentDir();
void AppendBackslash(ZipString& path);

// Makes the directory current at construction current again at destruction,
// also when an exception leaves the scope.
class CurrentDirGuard {
public:
    CurrentDirGuard() = default;
    CurrentDirGuard(const CurrentDirGuard&) = delete;
    CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;

private:
    fs::SavedDir saved_;
};

}  // namespace zkv
