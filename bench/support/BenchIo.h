// Whole-buffer reads and writes on a descriptor for the benchmarks' bare
// baselines: each step taken again after a signal, any other failure or an
// end of input ends the transfer with false.
// Threads: any; a descriptor is used by one thread at a time.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace benchio {

// Moves n bytes through `step(p, left)` (one read or write) until done.
template <class Char, class Step>
bool transferAll(Char* p, std::size_t n, Step step) {
  while (n > 0) {
    const ssize_t r = step(p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool readAll(int fd, void* p, std::size_t n) {
  return transferAll(static_cast<char*>(p), n, [fd](char* b, std::size_t k) { return read(fd, b, k); });
}

inline bool writeAll(int fd, const void* p, std::size_t n) {
  return transferAll(static_cast<const char*>(p), n, [fd](const char* b, std::size_t k) { return write(fd, b, k); });
}

// On a socket: a peer that went away fails the write rather than raising
// SIGPIPE.
inline bool sendAll(int fd, const void* p, std::size_t n) {
  return transferAll(static_cast<const char*>(p), n,
                     [fd](const char* b, std::size_t k) { return send(fd, b, k, MSG_NOSIGNAL); });
}

}  // namespace benchio
