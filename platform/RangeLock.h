// Open-file-description record locks: held per open description (so they
// also exclude other threads of one process), dropped by the kernel when
// the description's last descriptor closes or its process dies, and
// testable without being taken. A file carries either these or flock, never
// both: the two kinds on one file hang under qemu-i386.
// Threads: any; no state.
#pragma once

namespace plat {

enum class RangeLockKind { Read, Write, Unlock };

// Takes (or drops) the lock on `len` bytes from `at` (0: to the end of the
// file); `wait` blocks until it is free, otherwise a held range fails.
bool rangeLock(int fd, RangeLockKind kind, long long at, long long len, bool wait);

// 1 when another open description holds a lock on the range, 0 when none
// does, -1 when that cannot be told. Tests only: takes nothing.
int rangeLockHeld(int fd, long long at, long long len);

}  // namespace plat
