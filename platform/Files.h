// Plain file operations the port server's logs and ini file need: a file
// created without following a link in its place, whole writes, and making a
// read-only file writable before it is rewritten.
// Threads: any; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// Creates or empties `path` for writing; a symbolic link there is refused.
// -1 on failure.
int createFileNoFollow(const std::string& path);
// Opens `path` for appending, creating it when missing and emptying it
// first when `empty`; a symbolic link there is refused. Every write lands at
// the file's end, so two writers never overwrite each other's lines. -1 on
// failure.
int appendFileNoFollow(const std::string& path, bool empty);
// Writes every byte (retrying short writes and signals).
bool writeAll(int fd, const void* data, std::size_t length);
bool closeFile(int fd);
// Before rewriting `path`: false when a symbolic link stands there; a
// read-only file is made writable for its owner.
bool prepareForRewrite(const std::string& path);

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
