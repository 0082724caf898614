// Plain file operations the port server's logs and ini file and the counter
// library's traffic log and copy script need: a file created with an
// explicit mode without following a link in its place, opened and read
// without ever waiting on a FIFO, whole writes, and making a read-only file
// writable before it is rewritten.
// Threads: any; no shared state but the tests' call hook.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// Permission bits of the files the programs create, before the umask.
// A new log of packet bytes is its user's alone (they hold passwords too);
// scripts are written to run.
inline constexpr unsigned kOutputFileMode = 0666;
inline constexpr unsigned kPacketLogMode = 0600;
inline constexpr unsigned kScriptFileMode = 0755;

// Creates (with `mode`) or empties `path` for writing; a symbolic link there
// is refused, and so is anything else that is no regular file (errno EISDIR
// for a directory, EINVAL for a FIFO, device or socket), without waiting
// for a FIFO's reader. A file that was there keeps its mode. -1 on failure.
int createFileNoFollow(const std::string& path, unsigned mode);
// The same, appending to what the file holds (emptied first when `empty`).
// Every write lands at the file's end, so two writers never overwrite each
// other's lines.
int appendFileNoFollow(const std::string& path, unsigned mode, bool empty = false);
// Writes every byte (retrying short writes and signals).
bool writeAll(int fd, const void* data, std::size_t length);
// Writes one record whole or not at all, where the descriptor's position
// is: at the file's end for one opened to append, with no seek. When a
// write fails part-way (a full disk, a file size limit), the file is cut
// back to where the record began, so it never ends in part of one. The file
// has one writer. Answers 0, or the errno of the failure (ENOSPC for a
// write that took nothing).
int writeWholeRecord(int fd, const void* data, std::size_t length);
bool closeFile(int fd);
// Tests count the kernel calls writeWholeRecord makes: `hook` is called
// with the descriptor before each write, seek and cut-back (null, the
// default: none).
enum class FileCall { Write, Seek, Truncate };
using FileCallHook = void (*)(int fd, FileCall call);
void setFileCallHookForTests(FileCallHook hook);
// The largest file this process may write (RLIMIT_FSIZE, `ulimit -f`);
// UINT64_MAX without a limit. With SIGXFSZ ignored, a write beyond it fails
// with EFBIG instead of ending the process.
std::uint64_t fileSizeLimit();
// Before rewriting `path`: false when a symbolic link or anything else that
// is no regular file stands there; a read-only file is made writable for
// its owner.
bool prepareForRewrite(const std::string& path);
// The whole of `path` (a link followed) into *content, when it is a regular
// file; a FIFO there is refused at once rather than waited on. False on
// failure, errno ENOENT when nothing is there, EINVAL or EISDIR for
// something that is no regular file.
bool readRegularFile(const std::string& path, std::string* content);

// Names of the entries of `dir` that are not directories (links followed),
// in the order the directory gives them. False when it cannot be read.
bool listFiles(const std::string& dir, std::vector<std::string>* names);
// Whether something exists at `path` (links followed).
bool pathExists(const std::string& path);
// The working directory; empty when it cannot be read.
std::string currentDirectory();
// Whether both paths name one directory (same device and inode, so links
// and spellings that resolve alike count as the same); false when either
// cannot be read.
bool sameDirectory(const std::string& a, const std::string& b);
// Puts `content` into `path` as a whole: written to a new file beside it,
// then renamed over it, so a link or file planted at `path` is replaced,
// never written through, and a failed write leaves no half file there.
// `mode` is the new file's permission bits (before the umask). False with
// *error set on failure.
bool replaceFile(const std::string& path, const std::string& content, unsigned mode, std::string* error);

}  // namespace plat
