// The checker's file-system layer: the only code of the checker that calls
// Linux directly. Paths given here may use '\' as separator (the lists'
// convention); every call turns it into '/' before it reaches the system.
// Threads: any; functions that use the current directory see the process's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkv::fs {

std::string ToNative(std::string_view path);

// True for a regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);
// Length of a regular file; nothing for anything else or on failure.
std::optional<std::uint64_t> RegularFileSize(const std::string& path);
// The path names something (links followed: a dangling link names nothing);
// a path that names nothing but holds '*' or '?' exists when anything
// matches it. '[' and ']' are ordinary characters.
bool Exists(const std::string& path);
// Current directory with '/' separators; empty when it cannot be read.
std::string CurrentDir();
// 0 or the errno value.
int ChangeDir(const std::string& path);

// Holds the current directory open so that it can be made current again even
// when its path has changed meanwhile.
class SavedDir {
public:
    SavedDir();
    ~SavedDir();
    SavedDir(const SavedDir&) = delete;
    SavedDir& operator=(const SavedDir&) = delete;
    bool Restore() const;

private:
    int fd_ = -1;
};

// What a directory entry is, as far as "the same file" goes.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

enum class EntryKind { File, Directory, Skipped };

struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::Skipped;
    const char* skipReason = nullptr;  // set for Skipped entries
    bool viaLink = false;              // reached through a symbolic link
    FileId id;                         // directories: what the walk would enter
};

// Lists a directory without "." and "..", sorted by name (byte order) so that
// lists come out the same on every file system. Symbolic links are followed
// to what they name; a dangling one is Skipped. A plain file costs no status
// query where the file system tells its type in the listing. Returns 0 or
// the errno value.
int ListDir(const std::string& path, std::vector<DirEntry>& out);

// The identity of a directory (links followed), for the walk's loop check.
std::optional<FileId> DirectoryId(const std::string& path);

// One status query: whether path names something, and for a regular file
// its length.
struct PathStatus {
    bool exists = false;
    bool regular = false;
    std::uint64_t size = 0;
};
PathStatus Examine(const std::string& path);

enum class MapStatus { Ok, OpenFailed, MapSetupFailed, ViewFailed };

// A read-only mapping of a whole regular file, unmapped by the destructor.
class ReadMapping {
public:
    ReadMapping() = default;
    ~ReadMapping();
    ReadMapping(ReadMapping&& other) noexcept;
    ReadMapping& operator=(ReadMapping&& other) noexcept;
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;

    // The descriptor is closed before this returns, whatever the outcome.
    static MapStatus Map(const std::string& path, ReadMapping& out, int& error);
    const std::uint8_t* Data() const { return data_; }
    std::uint64_t Size() const { return size_; }

    // Runs visit(context, Data(), Size()). A file cut short while visit reads
    // it would end the process with SIGBUS; here the read is abandoned and
    // the call returns false instead. Because visit may be left midway, it
    // must hold nothing that needs releasing (no locks, no allocations).
    using Visitor = void (*)(void* context, const std::uint8_t* data, std::uint64_t size);
    bool GuardedVisit(Visitor visit, void* context) const;

private:
    void Release();
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// The identity of what path names, links followed; nothing when it names nothing.
std::optional<FileId> Identify(const std::string& path);

// Reads a whole regular file. The open cannot stall on a FIFO, and anything
// but a regular file is refused (EISDIR or EINVAL). Returns 0 or the errno value.
int ReadRegularFile(const std::string& path, std::string& out);

enum class ReadStatus { Ok, OpenFailed, NotRegular, ReadFailed, ChangedSize };

// Reads a whole regular file through buffer (reused by the caller, so
// nothing is allocated or mapped per file) and hands its bytes to visit in
// order. The open cannot stall on a FIFO, and its one status query decides
// the length: bytes appended meanwhile are not read, as a view of the whole
// file taken then would not hold them, and a file that ends earlier is
// ChangedSize. OpenFailed and ReadFailed set error.
using ChunkVisitor = void (*)(void* context, const std::uint8_t* data, std::size_t size);
ReadStatus ReadChunks(const std::string& path, std::uint8_t* buffer, std::size_t bufferSize,
                      ChunkVisitor visit, void* context, int& error);

// 0 or the errno value.
int RemoveFile(const std::string& path);

// Evicts the file's pages from the cache (benchmarks measure cold reads
// with it); 0 or the errno value.
int DropCachedPages(const std::string& path);

enum class ReplaceStatus { Ok, Refused, WriteFailed };

// Replaces the content of path with bytes so that path holds either its old
// content or all of the new one, whatever fails: the bytes go to a new file
// in the same directory, which is synced and then renamed over path.
// Refused (nothing written, error set): something other than a regular file
// holds the name (a FIFO, a device, a directory: EINVAL or EISDIR; a
// symbolic link: ELOOP), or the new file cannot be created. WriteFailed:
// writing, syncing or renaming failed (a full disk, a file-size limit); the
// new file is removed and path is untouched. The new file has the old one's
// rights (without set-id bits), or 0666 less the umask when there was none.
ReplaceStatus ReplaceFile(const std::string& path, std::string_view bytes, int& error);

// A write beyond the file-size limit then fails with EFBIG, reported like any
// other failed write, instead of ending the process with SIGXFSZ.
void ReportOversizedWritesAsErrors();

// A file written from its start, closed by the destructor. Open neither
// follows a final symbolic link nor truncates, so the caller can look at the
// identity of what it got before anything is lost; Truncate comes after.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens or creates path (0666 less the umask; an old file keeps its
    // rights but loses set-id bits). A FIFO, a device or a directory is refused
    // (ENXIO, EINVAL or EISDIR) instead of stalling or being written into;
    // a symbolic link gives ELOOP. Returns 0 or the errno value.
    static int Open(const std::string& path, OutputFile& out);
    bool IsOpen() const { return fd_ >= 0; }
    FileId Id() const { return id_; }
    int Truncate();
    // Writes all of bytes; 0 or the errno value.
    int Write(std::string_view bytes);
    // 0 or the errno value of the close.
    int Close();

private:
    int fd_ = -1;
    FileId id_;
};

bool StderrIsTerminal();

}  // namespace zkv::fs
