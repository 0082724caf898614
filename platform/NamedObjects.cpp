// Threads: any. Event::set/reset/wait and waitAny touch only atomic words and
// may run on any thread; the other members follow the handle's owner.
#include "NamedObjects.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "Futex.h"
#include "ObjectFile.h"
#include "Sys.h"

namespace plat {
namespace {

using Word = std::atomic_ref<std::uint32_t>;

// Takes the signal if there is one: a manual-reset event stays set, an
// auto-reset one is claimed by exactly one waiter through the swap to 0.
// Any value but 0 counts as set, as the sleeps below count it (they sleep
// only while the word is 0): a named event's word lies in a file other
// processes can write, and a stray value must neither be missed nor make a
// waiter spin between "not set" and "no need to sleep".
bool claim(std::uint32_t* word, bool manual) {
  std::uint32_t seen = Word(*word).load();
  if (manual) return seen != 0;
  while (seen != 0) {
    if (Word(*word).compare_exchange_weak(seen, 0)) return true;
  }
  return false;
}

// The waiter count is raised before the word is checked (by futex_wait or
// futex_waitv in the kernel) and set() stores the word before reading the
// count, both seq_cst: either the setter sees the sleeper and wakes it, or
// the sleeper's check sees the word already set. A waiter that died asleep
// leaves the count raised, which only costs set() a needless wake call.
void addWaiter(std::uint32_t* waiters, int delta) {
  if (delta > 0) Word(*waiters).fetch_add(1);
  else Word(*waiters).fetch_sub(1);
}

// Opens a fresh open file description for the lock file: flock excludes per
// description, so a fresh one excludes other handles in this process too.
// Returns the descriptor holding the lock, -1 when held elsewhere (after
// `deadline`), or -2 on failure.
int acquireLockFile(const std::string& lockPath, const sys::Deadline& deadline) {
  int fd = sys::retry(
      [&] { return ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return -2;
  // flock has no timed wait, so poll: short pauses first for the quick
  // hand-over that is usual, growing so that a long wait costs little.
  std::int64_t stepNs = 100'000;
  for (;;) {
    if (sys::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return fd;
    if (errno != EWOULDBLOCK || deadline.passed()) {
      int r = errno == EWOULDBLOCK ? -1 : -2;
      ::close(fd);
      return r;
    }
    sys::sleepNs(deadline.remainingNs(stepNs));
    stepNs = std::min<std::int64_t>(stepNs * 2, 4'000'000);
  }
}

}  // namespace

const char* errName(Err e) {
  switch (e) {
    case Err::Ok: return "Ok";
    case Err::Exists: return "Exists";
    case Err::NotFound: return "NotFound";
    case Err::WrongKind: return "WrongKind";
    case Err::BadName: return "BadName";
    case Err::NoMemory: return "NoMemory";
    case Err::Io: return "Io";
  }
  return "Unknown";
}

// ---- SharedMemory -------------------------------------------------------

SharedMemory::SharedMemory(SharedMemory&& o) noexcept
    : file_(std::move(o.file_)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& o) noexcept {
  if (this != &o) {
    close();
    file_ = std::move(o.file_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::creatorGone() const { return file_ != nullptr && file_->creatorGone(); }

void SharedMemory::close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  file_.reset();
}

namespace {
// Maps the data that follows the header page; the object file is already
// sized and checked by ObjectFile.
Err mapData(const ObjectFile& file, void*& data, std::size_t& size) {
  std::uint64_t bytes = file.header()->size;
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max()) return Err::NoMemory;
  void* p = ::mmap(nullptr, std::size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(),
                   off_t(kHeaderPage));
  if (p == MAP_FAILED) return Err::NoMemory;
  data = p;
  size = std::size_t(bytes);
  return Err::Ok;
}
}  // namespace

std::uint64_t SharedMemory::fileBytes(std::size_t size) { return kHeaderPage + std::uint64_t(size); }

Err SharedMemory::create(std::string_view name, std::size_t size, SharedMemory& out) {
  out.close();
  if (size == 0) return Err::NoMemory;  // nothing to map
  ObjectHeader init{};
  init.size = size;
  SharedMemory m;
  if (Err e = ObjectFile::create(name, Kind::Memory, init, {}, m.file_); e != Err::Ok) return e;
  if (Err e = mapData(*m.file_, m.data_, m.size_); e != Err::Ok) return e;  // m's dtor undoes
  out = std::move(m);
  return Err::Ok;
}

Err SharedMemory::open(std::string_view name, SharedMemory& out) {
  out.close();
  SharedMemory m;
  if (Err e = ObjectFile::open(name, Kind::Memory, m.file_); e != Err::Ok) return e;
  if (Err e = mapData(*m.file_, m.data_, m.size_); e != Err::Ok) return e;
  out = std::move(m);
  return Err::Ok;
}

// ---- Event --------------------------------------------------------------

Event::Event(Event&& o) noexcept
    : file_(std::move(o.file_)),
      local_(std::move(o.local_)),
      word_(std::exchange(o.word_, nullptr)),
      waiters_(std::exchange(o.waiters_, nullptr)),
      manual_(o.manual_),
      shared_(o.shared_) {}

Event& Event::operator=(Event&& o) noexcept {
  if (this != &o) {
    close();
    file_ = std::move(o.file_);
    local_ = std::move(o.local_);
    word_ = std::exchange(o.word_, nullptr);
    waiters_ = std::exchange(o.waiters_, nullptr);
    manual_ = o.manual_;
    shared_ = o.shared_;
  }
  return *this;
}

Event::~Event() { close(); }

void Event::close() {
  word_ = nullptr;
  waiters_ = nullptr;
  file_.reset();
  local_.reset();
}

Err Event::make(std::string_view name, bool manualReset, bool initialState, bool replace, Event& out) {
  // Closed first: for a replacement, our old handle's release must not find
  // the name taken by the new file (it removes a file only while the name
  // still leads there).
  out.close();
  ObjectHeader init{};
  init.manual = manualReset ? 1 : 0;
  init.word = initialState ? 1 : 0;
  Event e;
  if (Err r = ObjectFile::create(name, Kind::Event, init, {}, e.file_, replace); r != Err::Ok) return r;
  e.word_ = &e.file_->header()->word;
  e.waiters_ = &e.file_->header()->waiters;
  e.manual_ = manualReset;
  e.shared_ = true;
  out = std::move(e);
  return Err::Ok;
}

Err Event::create(std::string_view name, bool manualReset, bool initialState, Event& out) {
  return make(name, manualReset, initialState, false, out);
}

Err Event::recreate(std::string_view name, bool manualReset, bool initialState, Event& out) {
  return make(name, manualReset, initialState, true, out);
}

Err Event::open(std::string_view name, Event& out) {
  out.close();
  Event e;
  if (Err r = ObjectFile::open(name, Kind::Event, e.file_); r != Err::Ok) return r;
  e.word_ = &e.file_->header()->word;
  e.waiters_ = &e.file_->header()->waiters;
  e.manual_ = e.file_->header()->manual != 0;
  e.shared_ = true;
  out = std::move(e);
  return Err::Ok;
}

Event Event::createUnnamed(bool manualReset, bool initialState) {
  Event e;
  e.local_ = std::make_unique<std::uint32_t[]>(2);  // zeroed: word, waiters
  e.word_ = &e.local_[0];
  e.waiters_ = &e.local_[1];
  *e.word_ = initialState ? 1 : 0;
  e.manual_ = manualReset;
  e.shared_ = false;
  return e;
}

bool Event::set() {
  if (!valid()) return false;
  Word(*word_).store(1);  // seq_cst: ordered before the waiter-count load, see addWaiter
  if (Word(*waiters_).load() > 0) futex::wakeAll(word_, shared_);
  return true;
}

bool Event::reset() {
  if (!valid()) return false;
  // seq_cst like set(), so that sets and resets from different threads fall
  // into one order that every waiter agrees on.
  Word(*word_).store(0);
  return true;
}

bool Event::isSet() const { return valid() && Word(*word_).load() != 0; }

bool Event::hasSleepers() const { return valid() && Word(*waiters_).load(std::memory_order_relaxed) != 0; }

bool Event::intact() const {
  if (!valid()) return false;
  if (!file_) return true;
  return file_->intact() && file_->header()->manual == (manual_ ? 1u : 0u) && file_->header()->size == 0;
}

WaitResult Event::wait(std::uint32_t timeoutMs) {
  if (!valid()) return WaitResult::Failed;
  auto deadline = sys::Deadline::afterMs(timeoutMs);
  for (;;) {
    if (claim(word_, manual_)) return WaitResult::Signalled;
    if (timeoutMs == 0 || deadline.passed()) return WaitResult::Timeout;
    addWaiter(waiters_, +1);
    int r = futex::wait(word_, 0, shared_, deadline);
    addWaiter(waiters_, -1);
    // Woken, timed out or spurious: look at the word again either way, so
    // a signal that raced with the deadline is still taken.
    if (r != 0 && r != ETIMEDOUT) return WaitResult::Failed;
  }
}

int waitAny(std::span<Event* const> events, std::uint32_t timeoutMs) {
  if (events.empty() || events.size() > futex::kMaxWords) return -2;
  futex::Word words[futex::kMaxWords];
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr || !events[i]->valid()) return -2;
    words[i] = {events[i]->word_, events[i]->shared_};
  }
  auto deadline = sys::Deadline::afterMs(timeoutMs);
  futex::MultiSleeper sleeper({words, events.size()});
  for (;;) {
    // Index order, so the lowest signalled index wins and only that one is
    // consumed.
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (claim(events[i]->word_, events[i]->manual_)) return int(i);
    }
    if (timeoutMs == 0 || deadline.passed()) return -1;
    // Registered on the polling path too: it is decided inside the sleeper,
    // and a registration there only costs setters a needless wake call.
    for (Event* e : events) addWaiter(e->waiters_, +1);
    futex::SleepResult r = sleeper.sleep(deadline);
    for (Event* e : events) addWaiter(e->waiters_, -1);
    if (r == futex::SleepResult::Failed) return -2;
  }
}

int spinAny(std::span<Event* const> events, std::int64_t spinNs, bool yield) {
  const std::int64_t end = sys::monoNowNs() + spinNs;
  for (;;) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] && events[i]->valid() && claim(events[i]->word_, events[i]->manual_)) return int(i);
    }
    if (sys::monoNowNs() >= end) return -1;
    if (yield) sched_yield();
    else sys::cpuRelax();
  }
}

// ---- NamedMutex ---------------------------------------------------------

NamedMutex::NamedMutex(NamedMutex&& o) noexcept
    : file_(std::move(o.file_)),
      lockPath_(std::move(o.lockPath_)),
      lockFd_(std::exchange(o.lockFd_, -1)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    close();
    file_ = std::move(o.file_);
    lockPath_ = std::move(o.lockPath_);
    lockFd_ = std::exchange(o.lockFd_, -1);
  }
  return *this;
}

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::valid() const { return file_ != nullptr; }

void NamedMutex::close() {
  if (lockFd_ >= 0) unlock();
  file_.reset();
  lockPath_.clear();
}

Err NamedMutex::create(std::string_view name, bool initiallyOwned, NamedMutex& out, bool replace) {
  out.close();
  NamedMutex m;
  int heldFd = -1;
  // Taken under the namespace lock, so nobody can open and take the mutex
  // between its creation and the creator's first ownership.
  auto takeFirst = [&](ObjectFile& f) {
    if (!initiallyOwned) return Err::Ok;
    heldFd = acquireLockFile(f.lockPath(), sys::Deadline::afterMs(0));
    if (heldFd < 0) return Err::Io;
    Word(f.header()->owned).store(1);
    return Err::Ok;
  };
  if (Err e = ObjectFile::create(name, Kind::Mutex, ObjectHeader{}, takeFirst, m.file_, replace);
      e != Err::Ok) {
    return e;
  }
  m.lockPath_ = m.file_->lockPath();
  m.lockFd_ = heldFd;
  out = std::move(m);
  return Err::Ok;
}

Err NamedMutex::open(std::string_view name, NamedMutex& out) {
  out.close();
  NamedMutex m;
  if (Err e = ObjectFile::open(name, Kind::Mutex, m.file_); e != Err::Ok) return e;
  m.lockPath_ = m.file_->lockPath();
  out = std::move(m);
  return Err::Ok;
}

WaitResult NamedMutex::lock(std::uint32_t timeoutMs) {
  // Not recursive: a second lock through the same handle would otherwise
  // wait for itself until its deadline.
  if (!valid() || lockFd_ >= 0) return WaitResult::Failed;
  int fd = acquireLockFile(lockPath_, sys::Deadline::afterMs(timeoutMs));
  if (fd == -1) return WaitResult::Timeout;
  if (fd < 0) return WaitResult::Failed;
  // The lock file is found by name: once a new creator replaced this mutex
  // (its server died and another took the name), that is the new mutex's
  // lock, and holding it would stall the new server's clients.
  if (!file_->intact()) {
    ::close(fd);
    return WaitResult::Failed;
  }
  lockFd_ = fd;
  // The kernel dropped a dead owner's flock but not its "owned" mark; the
  // flock hand-over already orders these accesses between processes.
  std::uint32_t was = Word(file_->header()->owned).exchange(1);
  return was != 0 ? WaitResult::Abandoned : WaitResult::Signalled;
}

bool NamedMutex::unlock() {
  if (lockFd_ < 0) return false;
  // Clear the mark before letting go: the next owner must not mistake an
  // orderly release for an abandoned mutex.
  Word(file_->header()->owned).store(0);
  ::close(std::exchange(lockFd_, -1));
  return true;
}

}  // namespace plat

// Out of line so that holders of these handles need not see ObjectFile.
plat::SharedMemory::SharedMemory() noexcept = default;
plat::Event::Event() noexcept = default;
plat::NamedMutex::NamedMutex() noexcept = default;
