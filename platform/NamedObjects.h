// Named kernel objects with the lifetime and wait rules the client channel
// relies on: a named object lives exactly while some process holds a handle,
// events are manual- or auto-reset futex words, waits have monotonic
// deadlines, and a mutex whose owner died counts as acquired (abandoned).
//
// Every named object is one file in a per-user namespace directory; names are
// encoded so that no name can leave that directory. Layouts are fixed-width so
// 32-bit and 64-bit processes share the same objects.
//
// Threads: any. A handle object itself is not shared between threads without
// outside locking, except Event::set/reset/wait, which are safe from any
// thread (that is what events are for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace plat {

enum class Err : int {
  Ok = 0,
  Exists,       // create: a live object of that name exists
  NotFound,     // open: no live object of that name
  WrongKind,    // open: the name belongs to another kind of object
  BadName,      // empty, too long after encoding, or not representable
  NoMemory,     // mapping or sizing failed
  Io,           // any other system failure
};

const char* errName(Err e);

// Infinite wait.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Namespace directory: $QUAYHOLD_NS_DIR when set (tests use private ones),
// else /dev/shm/quayhold-<uid>. Created 0700 on first use; an existing
// directory must be owned by this user and not reachable by others, and a
// relative one is refused.
std::string namespaceDir();

// File name that the object `name` gets inside the namespace directory (for
// tests and diagnostics); empty when the name cannot be encoded.
std::string encodeName(std::string_view name);

// True while some process holds a handle of that name (of any kind), except
// a memory whose creator died: the next create replaces it.
bool objectExists(std::string_view name);

// Removes the files of objects whose names begin with `prefix` and that no
// process holds any more (their holders ended without closing them). Such a
// file is gone for its name already; this keeps names nobody asks for again
// from piling up in the directory. Returns how many were removed.
int removeStaleObjects(std::string_view prefix);

// True when the namespace directory exists (or can be made) and is private
// to this user; otherwise false with the reason in *why (optional).
bool namespaceUsable(std::string* why = nullptr);

class ObjectFile;  // private: one held object file

// Named, shared, zero-initialised memory (the file mapping of the system).
class SharedMemory {
 public:
  SharedMemory() noexcept;
  SharedMemory(SharedMemory&&) noexcept;
  SharedMemory& operator=(SharedMemory&&) noexcept;
  ~SharedMemory();

  // Fails with Exists when a live object of that name exists. A stale file
  // left by a dead process is replaced, so the new memory is always zeroed;
  // so is a memory whose creator died while others still map it (they keep
  // theirs, and creatorGone() tells them). A memory whose creator closed it
  // in order stays the name's until its last holder lets go.
  static Err create(std::string_view name, std::size_t size, SharedMemory& out);
  static Err open(std::string_view name, SharedMemory& out);
  // The bytes the file of a memory of `size` takes: a file size limit
  // (RLIMIT_FSIZE) below them makes create() fail with NoMemory.
  static std::uint64_t fileBytes(std::size_t size);

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  // Opened by name: true once the process that created the memory no longer
  // holds it (closed it, or died without closing). A few system calls, so
  // callers ask now and then, not on every access.
  bool creatorGone() const;
  void close();

 private:
  std::unique_ptr<ObjectFile> file_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class WaitResult : int { Signalled = 0, Timeout, Abandoned, Failed };

// Manual-reset or auto-reset event, named (shared between processes) or
// unnamed (private to this process). Not signalled when created unless asked.
class Event {
 public:
  Event() noexcept;
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();

  // Named: Exists when a live object of that name exists.
  static Err create(std::string_view name, bool manualReset, bool initialState, Event& out);
  // Named, made afresh even when a file of that name exists and is held:
  // for an event whose file was damaged or replaced by someone else. Holders
  // of the old file keep it, cut off from the name.
  static Err recreate(std::string_view name, bool manualReset, bool initialState, Event& out);
  // Unnamed event of this process.
  static Event createUnnamed(bool manualReset, bool initialState);
  static Err open(std::string_view name, Event& out);

  bool valid() const { return word_ != nullptr; }
  // Named: true while the name still leads to this event's file and its
  // header is as created (kind, reset mode). Unnamed: true when valid.
  bool intact() const;
  bool set();
  bool reset();
  // Auto-reset: a successful wait consumes the signal.
  WaitResult wait(std::uint32_t timeoutMs);
  // Current state without consuming it (diagnostics and tests).
  bool isSet() const;
  // Somebody sleeps on this event now (a hint: it may change at once).
  bool hasSleepers() const;
  void close();

 private:
  friend int waitAny(std::span<Event* const>, std::uint32_t);
  friend int spinAny(std::span<Event* const>, std::int64_t, bool);
  static Err make(std::string_view name, bool manualReset, bool initialState, bool replace, Event& out);
  std::unique_ptr<ObjectFile> file_;        // named only
  std::unique_ptr<std::uint32_t[]> local_;  // unnamed only: word, waiters
  std::uint32_t* word_ = nullptr;           // 0 clear, set otherwise (set() stores 1)
  std::uint32_t* waiters_ = nullptr;        // sleepers, so set() skips the wake syscall when none
  bool manual_ = true;
  bool shared_ = false;
};

// Waits until one of the events is signalled; returns the lowest signalled
// index (an auto-reset event at that index is consumed), -1 on time-out,
// -2 on failure. At most 64 events; named and unnamed may be mixed.
int waitAny(std::span<Event* const> events, std::uint32_t timeoutMs);
// Like waitAny with a limit of `spinNs` nanoseconds, but awake all along:
// for a thread that expects an answer within a few microseconds, which a
// sleep and a wake-up would cost more than. -1 when none came. `yield`:
// gives the processor to whoever else may run between looks.
int spinAny(std::span<Event* const> events, std::int64_t spinNs, bool yield = false);

// Named mutex shared by 32-bit and 64-bit processes. Not recursive.
class NamedMutex {
 public:
  NamedMutex() noexcept;
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();  // releases the lock if held

  // `replace`: made afresh even when a file of that name exists and is held
  // (its holders keep the old mutex, cut off from the name).
  static Err create(std::string_view name, bool initiallyOwned, NamedMutex& out, bool replace = false);
  static Err open(std::string_view name, NamedMutex& out);

  bool valid() const;
  // Signalled: acquired; Abandoned: acquired, the previous owner died holding
  // it; Timeout; Failed (also when the name now leads to another mutex, whose
  // lock file this handle must not hold).
  WaitResult lock(std::uint32_t timeoutMs);
  bool unlock();
  void close();

 private:
  std::unique_ptr<ObjectFile> file_;
  std::string lockPath_;
  int lockFd_ = -1;  // open while this handle owns the mutex
};

}  // namespace plat
