// Plain file operations the port server's logs and ini file need: a file
// created without following a link in its place, whole writes, and making a
// read-only file writable before it is rewritten.
// Threads: any; no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Creates or empties `path` for writing; a symbolic link there is refused.
// -1 on failure.
int createFileNoFollow(const std::string& path);
// Writes every byte (retrying short writes and signals).
bool writeAll(int fd, const void* data, std::size_t length);
bool closeFile(int fd);
// Before rewriting `path`: false when a symbolic link stands there; a
// read-only file is made writable for its owner.
bool prepareForRewrite(const std::string& path);

}  // namespace plat
