// One named object's file in the namespace directory: creation, opening and
// the lifetime rule (the file lives while some handle holds LOCK_SH on it).
// Threads: any; the file-system steps of create, open, probe and close are
// serialised between processes and threads by the namespace lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "NamedObjects.h"

namespace plat {

enum class Kind : std::uint32_t { Memory = 1, Event = 2, Mutex = 3 };

inline constexpr std::uint32_t kObjectMagic = 0x4A424F51;  // "QOBJ" little-endian
inline constexpr std::size_t kHeaderPage = 4096;           // SharedMemory data starts here

// First page of every object file, shared by 32- and 64-bit processes. The
// creator writes all of it under the namespace lock before anyone can open
// the file; afterwards only `word`, `waiters`, `owned` and `closed` change,
// atomically.
struct ObjectHeader {
  std::uint32_t magic;    // creator: kObjectMagic
  std::uint32_t kind;     // creator: Kind
  std::uint32_t manual;   // creator: event is manual-reset (1) or auto-reset (0)
  std::uint32_t word;     // event futex word, any holder: 0 clear, 1 set
  std::uint32_t waiters;  // event: sleepers, so set() skips the wake when none
  std::uint32_t owned;    // mutex: 1 while a handle holds it (left set by a dead owner)
  std::uint64_t size;     // creator: memory data bytes that follow the header page
  // Memory: its creator set it when it closed the memory in order. A creator
  // that died leaves 0, which is how a crash is told from a stop.
  std::uint32_t closed;
  // Memory: kLiveMark when the creator holds a read lock on the companion
  // file livePath(); 0 from creators that only hold lockPath().
  std::uint32_t liveMark;
};
static_assert(sizeof(ObjectHeader) == 40);
static_assert(offsetof(ObjectHeader, magic) == 0);
static_assert(offsetof(ObjectHeader, kind) == 4);
static_assert(offsetof(ObjectHeader, manual) == 8);
static_assert(offsetof(ObjectHeader, word) == 12);
static_assert(offsetof(ObjectHeader, waiters) == 16);
static_assert(offsetof(ObjectHeader, owned) == 20);
static_assert(offsetof(ObjectHeader, size) == 24);
static_assert(offsetof(ObjectHeader, closed) == 32);
static_assert(offsetof(ObjectHeader, liveMark) == 36);
inline constexpr std::uint32_t kLiveMark = 0x4556494C;  // "LIVE" little-endian

class ObjectFile {
 public:
  // Runs under the namespace lock after the header is written, so that the
  // object is complete (e.g. a mutex already owned) before anyone opens it.
  using InitFn = std::function<Err(ObjectFile&)>;

  // `init` gives manual, word, owned and size; magic and kind are set here.
  // `replace`: a file at the name is replaced even while others hold it
  // (they keep the old one, no longer reachable by name).
  static Err create(std::string_view name, Kind kind, const ObjectHeader& init,
                    const InitFn& underLock, std::unique_ptr<ObjectFile>& out, bool replace = false);
  static Err open(std::string_view name, Kind kind, std::unique_ptr<ObjectFile>& out);
  // Removes the file when this was the last handle, then closes it.
  ~ObjectFile();

  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  int fd() const { return fd_; }
  ObjectHeader* header() const { return header_; }
  // Mutex: the file whose exclusive flock is the mutex. Memory: the file
  // that only the creator holds (flock, shared), for creatorGone() of
  // clients that know no livePath().
  std::string lockPath() const { return path_ + ".lock"; }
  // Memory: the file on which only the creator holds an open-file-description
  // read lock, which checks test without taking it.
  std::string livePath() const { return path_ + ".live"; }

  // True while the name still leads to this handle's file and its header
  // holds our magic and kind with a size the file can back.
  bool intact() const;
  // Memory opened by name: true once its creator no longer holds it (closed
  // it, or died) or the name leads to another memory now (a new creator
  // replaced a dead one's). False while it does, and whenever that cannot be
  // told.
  bool creatorGone() const;

 private:
  ObjectFile() = default;
  // Unmaps and closes; removes the file when no other handle holds it.
  // Caller holds the namespace lock.
  void releaseLocked();
  // Maps the header page of fd_ into header_; false when it cannot.
  bool mapHeader();
  // Memory creator, under the namespace lock: creates livePath(), read-locks
  // it and marks the header; leaves the memory unmarked where it cannot.
  void holdLiveMark();

  int fd_ = -1;
  int creatorFd_ = -1;  // memory, creator's handle only: holds lockPath() shared
  int liveFd_ = -1;     // memory, creator's handle only: read-locks livePath()
  ObjectHeader* header_ = nullptr;
  Kind kind_ = Kind::Memory;
  std::string dir_;
  std::string path_;
};

// errno of a failed call in this layer's terms.
Err errFromErrno(int e);

}  // namespace plat
