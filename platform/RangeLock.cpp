// Threads: any; no state.
#include "RangeLock.h"

#include <fcntl.h>

#include "Sys.h"

namespace plat {
namespace {

// Builds an absolute record-lock range: `at` counts from the file start, and a `len` of 0 reaches
// to the end of the file.
struct flock rangeOf(short type, long long at, long long len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  return fl;
}

}  // namespace

bool rangeLock(int fd, RangeLockKind kind, long long at, long long len, bool wait) {
  const short type = kind == RangeLockKind::Read ? F_RDLCK : kind == RangeLockKind::Write ? F_WRLCK : F_UNLCK;
  struct flock fl = rangeOf(type, at, len);
  // Without `wait`, a range held elsewhere makes fcntl fail at once and the result is false.
  return sys::retry([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0;
}

int rangeLockHeld(int fd, long long at, long long len) {
  // A write-lock probe conflicts with any read or write lock held by another description, so
  // either one counts as held.
  struct flock fl = rangeOf(F_WRLCK, at, len);
  if (sys::retry([&] { return ::fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace plat
