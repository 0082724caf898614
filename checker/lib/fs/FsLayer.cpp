#include "FsLayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace zkv::fs {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Lists and the log are plain text for whoever may read the folder: a new
// one gets kOutputMode less the umask; an old one keeps its rights. Set-id
// and sticky bits never belong on them: an old file that has some (from a
// version that left its mode to chance) loses them as it is rewritten.
constexpr mode_t kOutputMode = 0666;
constexpr mode_t kKeptBits = 0777;

void DropSetIdBits(int fd, const struct stat& st) {
    if ((st.st_mode & 07777 & ~kKeptBits) != 0) (void)::fchmod(fd, st.st_mode & kKeptBits);
}

// Files up to this size are pre-faulted in one go: on a warm page cache that
// saves a page fault per few pages. Larger files stream through with
// read-ahead so that a file bigger than memory is not read twice.
constexpr std::uint64_t kPopulateLimit = 64ull << 20;

// The mapping a thread is reading under GuardedVisit. Plain thread-local data
// without constructors, so that the signal handler can touch it safely.
struct FaultGuard {
    sigjmp_buf jump;
    const std::uint8_t* begin;
    const std::uint8_t* end;
    bool active;
};
thread_local FaultGuard tGuard;
struct sigaction gPreviousBusAction;

void OnBusError(int sig, siginfo_t* info, void* ucontext) {
    const auto* addr = static_cast<const std::uint8_t*>(info->si_addr);
    if (tGuard.active && info->si_code != SI_USER && addr >= tGuard.begin && addr < tGuard.end) {
        tGuard.active = false;
        siglongjmp(tGuard.jump, 1);
    }
    // Not ours: whoever handled SIGBUS before gets it, or the default ends
    // the process as it would have without this handler.
    if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
        if (gPreviousBusAction.sa_sigaction) {
            gPreviousBusAction.sa_sigaction(sig, info, ucontext);
            return;
        }
    } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
        gPreviousBusAction.sa_handler(sig);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);
    // A fault repeats when the instruction runs again; a sent signal does not.
    ::raise(SIGBUS);
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBusAction);
    });
}

}  // namespace

std::string ToNative(std::string_view path) {
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(ToNative(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> RegularFileSize(const std::string& path) {
    struct stat st;
    if (::stat(ToNative(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool Exists(const std::string& path) {
    const std::string native = ToNative(path);
    struct stat st;
    // stat, not lstat: a dangling link names nothing that could be read.
    if (::stat(native.c_str(), &st) == 0) return true;
    // Only '*' and '?' are wildcards in list names; '[' and ']' are ordinary
    // characters there, so they (and '\\') are escaped for glob.
    if (native.find_first_of("*?") == std::string::npos) return false;
    std::string pattern;
    pattern.reserve(native.size() + 8);
    for (const char c : native) {
        if (c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    const bool found = rc == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    return found;
}

std::string CurrentDir() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

int ChangeDir(const std::string& path) {
    const std::string native = ToNative(path);
    if (native.empty()) return ENOENT;
    return ::chdir(native.c_str()) == 0 ? 0 : errno;
}

// O_PATH: a directory that may be entered but not listed can still be
// returned to.
SavedDir::SavedDir() : fd_(OpenRetry(".", O_PATH | O_DIRECTORY)) {}

SavedDir::~SavedDir() {
    Restore();
    if (fd_ >= 0) ::close(fd_);
}

bool SavedDir::Restore() const { return fd_ >= 0 && ::fchdir(fd_) == 0; }

namespace {

FileId IdOf(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Fills in an entry from the status of what it names (links followed).
void Classify(DirEntry& entry, const struct stat& st, bool viaLink) {
    entry.viaLink = viaLink;
    if (S_ISDIR(st.st_mode)) {
        entry.kind = EntryKind::Directory;
        entry.id = IdOf(st);
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = EntryKind::File;
    } else {
        entry.skipReason = "not a regular file";
    }
}

}  // namespace

int ListDir(const std::string& path, std::vector<DirEntry>& out) {
    out.clear();
    const std::string native = ToNative(path);
    const int dfd = OpenRetry(native.empty() ? "." : native.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return errno;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        const int e = errno;
        ::close(dfd);
        return e;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            error = errno;
            break;
        }
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = name;
        // The entry's type from the directory itself saves a status query
        // per plain file; file systems that do not fill it in get one.
        if (d->d_type == DT_REG) {
            entry.kind = EntryKind::File;
        } else if (d->d_type != DT_REG && d->d_type != DT_DIR && d->d_type != DT_LNK &&
                   d->d_type != DT_UNKNOWN) {
            entry.skipReason = "not a regular file";
        } else {
            struct stat st;
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.skipReason = "cannot be examined";
            } else if (S_ISLNK(st.st_mode)) {
                struct stat target;
                if (::fstatat(dfd, d->d_name, &target, 0) != 0) {
                    entry.skipReason = "dangling symbolic link";
                } else {
                    Classify(entry, target, true);
                }
            } else {
                Classify(entry, st, false);
            }
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return error;
}

std::optional<FileId> DirectoryId(const std::string& path) {
    struct stat st;
    if (::stat(ToNative(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return IdOf(st);
}

PathStatus Examine(const std::string& path) {
    struct stat st;
    PathStatus status;
    if (::stat(ToNative(path).c_str(), &st) != 0) return status;
    status.exists = true;
    status.regular = S_ISREG(st.st_mode);
    if (status.regular) status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

ReadStatus ReadChunks(const std::string& path, std::uint8_t* buffer, std::size_t bufferSize,
                      ChunkVisitor visit, void* context, int& error) {
    error = 0;
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below.
    const int fd = OpenRetry(ToNative(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return ReadStatus::OpenFailed;
    }
    struct stat st;
    ReadStatus status = ReadStatus::Ok;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        status = ReadStatus::OpenFailed;
    } else if (!S_ISREG(st.st_mode)) {
        status = ReadStatus::NotRegular;
    }
    std::uint64_t left = status == ReadStatus::Ok ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Large files stream: read-ahead in bigger steps.
    if (left > bufferSize * 4) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, bufferSize));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            status = ReadStatus::ReadFailed;
            break;
        }
        if (n == 0) {
            status = ReadStatus::ChangedSize;
            break;
        }
        visit(context, buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return status;
}

int RemoveFile(const std::string& path) { return ::unlink(ToNative(path).c_str()) == 0 ? 0 : errno; }

int DropCachedPages(const std::string& path) {
    const int fd = OpenRetry(ToNative(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return rc;
}

namespace {

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

ReplaceStatus ReplaceFile(const std::string& path, std::string_view bytes, int& error) {
    const std::string native = ToNative(path);
    struct stat st;
    const bool hadOld = ::lstat(native.c_str(), &st) == 0;
    if (hadOld && !S_ISREG(st.st_mode)) {
        // Renaming over a link or a FIFO would silently take its place; a
        // name that someone made into something else is refused instead.
        error = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ReplaceStatus::Refused;
    }
    // Beside the target, so the rename stays within one file system.
    std::string temp;
    int fd = -1;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = native + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        do {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        hadOld ? S_IRUSR | S_IWUSR : kOutputMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = errno;
        return ReplaceStatus::Refused;
    }
    // A rewrite keeps the old file's rights; until they are set, the new
    // file is its owner's alone.
    error = hadOld && ::fchmod(fd, st.st_mode & kKeptBits) != 0 ? errno : 0;
    if (error == 0) error = WriteAll(fd, bytes);
    // Synced before the rename: otherwise a crash right after it can leave
    // the name holding an empty file on some file systems.
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temp.c_str(), native.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return ReplaceStatus::WriteFailed;
    }
    return ReplaceStatus::Ok;
}

void ReportOversizedWritesAsErrors() { ::signal(SIGXFSZ, SIG_IGN); }

ReadMapping::~ReadMapping() { Release(); }

ReadMapping::ReadMapping(ReadMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReadMapping& ReadMapping::operator=(ReadMapping&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void ReadMapping::Release() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

MapStatus ReadMapping::Map(const std::string& path, ReadMapping& out, int& error) {
    out.Release();
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below.
    const int fd = OpenRetry(ToNative(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return MapStatus::OpenFailed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return MapStatus::OpenFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return MapStatus::OpenFailed;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size > SIZE_MAX) {
        // An empty file has nothing to map; callers give it checksum 0 first.
        error = EINVAL;
        ::close(fd);
        return MapStatus::MapSetupFailed;
    }
    const int flags = MAP_PRIVATE | (size <= kPopulateLimit ? MAP_POPULATE : 0);
    void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, flags, fd, 0);
    error = p == MAP_FAILED ? errno : 0;
    ::close(fd);
    if (p == MAP_FAILED) return MapStatus::ViewFailed;
    if (size > kPopulateLimit) ::madvise(p, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    out.data_ = static_cast<const std::uint8_t*>(p);
    out.size_ = size;
    return MapStatus::Ok;
}

bool ReadMapping::GuardedVisit(Visitor visit, void* context) const {
    InstallBusHandler();
    // savemask 1: the jump out of the handler must unblock SIGBUS again.
    if (sigsetjmp(tGuard.jump, 1) != 0) return false;
    tGuard.begin = data_;
    tGuard.end = data_ + size_;
    tGuard.active = true;
    // The handler reads tGuard on this thread; keep the stores on their side
    // of the call.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    visit(context, data_, size_);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tGuard.active = false;
    return true;
}

std::optional<FileId> Identify(const std::string& path) {
    struct stat st;
    if (::stat(ToNative(path).c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int ReadRegularFile(const std::string& path, std::string& out) {
    out.clear();
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = OpenRetry(ToNative(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    int error = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return error;
}

OutputFile::~OutputFile() { Close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), id_(other.id_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        id_ = other.id_;
    }
    return *this;
}

int OutputFile::Open(const std::string& path, OutputFile& out) {
    out.Close();
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
    // waiting for one. O_NOFOLLOW: a link planted where a list belongs must
    // not redirect the write onto some other file.
    const int fd = OpenRetry(ToNative(path).c_str(),
                             O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, kOutputMode);
    if (fd < 0) return errno;
    struct stat st;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        DropSetIdBits(fd, st);
    }
    if (error != 0) {
        ::close(fd);
        return error;
    }
    out.fd_ = fd;
    out.id_ = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

int OutputFile::Truncate() {
    if (fd_ < 0) return EBADF;
    int rc;
    do {
        rc = ::ftruncate(fd_, 0);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int OutputFile::Write(std::string_view bytes) { return fd_ < 0 ? EBADF : WriteAll(fd_, bytes); }

int OutputFile::Close() {
    if (fd_ < 0) return 0;
    // No retry on EINTR: the descriptor is gone either way on Linux.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace zkv::fs
