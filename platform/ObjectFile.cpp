// Threads: any; no state of its own. The namespace lock (an exclusive flock
// on a fresh descriptor per operation) serialises create, open, probe and
// close across processes and across threads of one process alike. Each file
// carries one kind of lock only: flock on objects and ".lock" files, open
// file description (fcntl) locks on ".live" files; a file with both kinds
// hangs under qemu-i386.
#include "ObjectFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "RangeLock.h"
#include "Sys.h"

namespace plat {
namespace {

// 250 leaves room for ".lock" in a 255-byte file name, and holds the longest
// name the channel needs: an 80-byte server name of escaped bytes (240) with
// its longest suffix ("UL_FSE9", "_SRSPEV").
constexpr std::size_t kMaxEncodedName = 250;
// O_NONBLOCK: a FIFO planted in the directory would block a plain open until
// a peer opened its other end, and we open under the namespace lock.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

int openFile(const std::string& path, int flags, mode_t mode = 0600) {
  return sys::retry([&] { return ::open(path.c_str(), flags | kOpenFlags, mode); });
}

int flockFd(int fd, int op) {
  return sys::retry([&] { return ::flock(fd, op); });
}

// The directory must be ours alone: the user boundary is the access boundary,
// and a directory others can write to would let them plant or swap files.
// `why` (optional) receives the reason it cannot be used.
Err prepareDir(std::string& dir, std::string* why = nullptr) {
  dir = namespaceDir();
  auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return Err::Io;
  };
  // A relative folder would be taken from each program's own working folder,
  // so a server and a client started from different folders never meet.
  if (dir.front() != '/')
    return refuse("it is a relative path; QUAYHOLD_NS_DIR must hold an absolute path, the same for every program");
  if (sys::retry([&] { return ::mkdir(dir.c_str(), 0700); }) != 0 && errno != EEXIST) {
    return refuse(std::string("it cannot be created: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refuse(std::string("it cannot be examined: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory (a symbolic link is not followed)");
  if (st.st_uid != ::getuid()) return refuse("it belongs to another user");
  if ((st.st_mode & 077) != 0) return refuse("others have access to it (its mode must be 0700)");
  return Err::Ok;
}

// Only a regular file of this user can be one of our objects; anything else
// in the directory was planted there.
bool regularOfOurs(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// True while `path` still names the file open as `fd`: a file removed or
// replaced under the name must not be mistaken for ours, nor ours removed
// in its place.
bool pathNamesFd(const std::string& path, int fd) {
  struct stat a {}, b {};
  return ::lstat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class NsLock {
 public:
  explicit NsLock(const std::string& dir) {
    fd_ = openFile(dir + "/.nslock", O_RDWR | O_CREAT);
    if (fd_ >= 0 && flockFd(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NsLock(const NsLock&) = delete;
  NsLock& operator=(const NsLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

void unlinkObject(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + ".lock").c_str());  // a mutex's or a memory's lock file; absent otherwise
  ::unlink((path + ".live").c_str());  // a memory's liveness mark; absent otherwise
}

// A fresh companion lock file, replacing whatever stood at its name (a file
// left by the dead object this one replaces, or one planted there).
int createLockFile(const std::string& lockPath) {
  ::unlink(lockPath.c_str());
  return openFile(lockPath, O_RDWR | O_CREAT | O_EXCL);
}

// True when nobody holds the file: then `fd` holds it exclusively, and the
// caller (under the namespace lock) may remove it. flock fails on a held file
// with EWOULDBLOCK; any other failure also counts as held, to stay safe.
bool nobodyHolds(int fd) { return flockFd(fd, LOCK_EX | LOCK_NB) == 0; }

enum class Creator { Alive, Gone, Unknown };

// The creator's liveness mark: its read lock on "<path>.live", which checks
// test without taking, so that no check (ours, or a descheduled one) can
// make another read a dead creator as alive. Unknown for a memory without
// the mark (its creator was of a build that only holds "<path>.lock") or
// whose companion cannot be tested.
Creator liveMarkSays(const std::string& path, std::uint32_t liveMark) {
  if (liveMark != kLiveMark) return Creator::Unknown;
  const int fd = openFile(path + ".live", O_RDONLY);
  if (fd < 0) return Creator::Unknown;
  const int held = regularOfOurs(fd) ? rangeLockHeld(fd, 0, 0) : -1;
  ::close(fd);
  return held < 0 ? Creator::Unknown : held != 0 ? Creator::Alive : Creator::Gone;
}

// The older mark: the creator's shared flock on "<path>.lock". Probing it
// holds the file for a moment, which any other probe reads as a live
// creator, so the caller holds the namespace lock, under which no other
// probe of ours runs. Unknown counts as alive: a wrong "gone" would take a
// live server's name or break a working connection.
bool lockFileHeld(const std::string& path) {
  const int fd = openFile(path + ".lock", O_RDONLY);
  if (fd < 0) return true;
  const bool held = !regularOfOurs(fd) || !nobodyHolds(fd);
  ::close(fd);
  return held;
}

// Caller holds the namespace lock.
bool creatorAliveLocked(const std::string& path, std::uint32_t liveMark) {
  switch (liveMarkSays(path, liveMark)) {
    case Creator::Alive: return true;
    case Creator::Gone: return false;
    case Creator::Unknown: break;
  }
  return lockFileHeld(path);
}

// A memory held only by the openers of a creator that died (its liveness
// mark is free, and it never marked the memory closed): its clients still map it,
// but no server serves it any more, so the name is free for a new creator.
// A memory whose creator closed it in order is no orphan: its clients keep
// the name until they let go. `fd` is open on the object file at `path`;
// the caller holds the namespace lock.
bool orphanedByCrash(const std::string& path, int fd) {
  ObjectHeader h{};
  if (::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return false;
  if (h.magic != kObjectMagic || h.kind != std::uint32_t(Kind::Memory) || h.closed != 0) return false;
  return !creatorAliveLocked(path, h.liveMark);
}

// Marks a creator's memory closed in order before the creator lets go.
void markClosed(ObjectHeader* header, int creatorFd) {
  if (header != nullptr && creatorFd >= 0) std::atomic_ref<std::uint32_t>(header->closed).store(1);
}

}  // namespace

Err errFromErrno(int e) {
  switch (e) {
    case ENOENT: return Err::NotFound;
    case EEXIST: return Err::Exists;
    case ENAMETOOLONG: return Err::BadName;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
    case EOVERFLOW: return Err::NoMemory;
    default: return Err::Io;
  }
}

std::string namespaceDir() {
  const char* env = std::getenv("QUAYHOLD_NS_DIR");
  if (env != nullptr && *env != '\0') return env;
  return "/dev/shm/quayhold-" + std::to_string(::getuid());
}

std::string encodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (keep) {
      out += char(c);
    } else {
      // Escaping '.' as well means no encoded name is ".", "..", ".nslock"
      // or ends in ".lock" or ".live", so objects and our own files never
      // collide.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty() || out.size() > kMaxEncodedName) return {};
  return out;
}

bool namespaceUsable(std::string* why) {
  std::string dir;
  return prepareDir(dir, why) == Err::Ok;
}

bool objectExists(std::string_view name) {
  std::string enc = encodeName(name);
  std::string dir;
  if (enc.empty() || prepareDir(dir) != Err::Ok) return false;
  NsLock lock(dir);
  if (!lock.held()) return false;
  std::string path = dir + "/" + enc;
  int fd = openFile(path, O_RDONLY);
  if (fd < 0) return false;
  if (!regularOfOurs(fd)) {
    ::close(fd);
    return false;  // no object: creating one there replaces it
  }
  const bool held = !nobodyHolds(fd);
  if (!held) unlinkObject(path);  // left by a dead process
  const bool live = held && !orphanedByCrash(path, fd);
  ::close(fd);
  return live;
}

int removeStaleObjects(std::string_view prefix) {
  const std::string enc = encodeName(prefix);
  std::string dir;
  if (enc.empty() || prepareDir(dir) != Err::Ok) return 0;
  NsLock lock(dir);
  if (!lock.held()) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // Collected first: removing entries while readdir walks them may skip some.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view file = e->d_name;
    // Encoded names hold no '.', so lock files and our own are passed by.
    if (file.substr(0, enc.size()) != enc || file.find('.') != std::string_view::npos) continue;
    const std::string path = dir + "/" + std::string(file);
    const int fd = openFile(path, O_RDONLY);
    if (fd < 0) continue;
    // Under the namespace lock nobody is between creating a file and holding
    // it, so a file nobody holds now is one whose holders are gone.
    if (regularOfOurs(fd) && nobodyHolds(fd)) stale.push_back(path);
    ::close(fd);
  }
  ::closedir(d);
  for (const std::string& path : stale) unlinkObject(path);
  return int(stale.size());
}

Err ObjectFile::create(std::string_view name, Kind kind, const ObjectHeader& init,
                       const InitFn& underLock, std::unique_ptr<ObjectFile>& out, bool replace) {
  out.reset();
  std::string enc = encodeName(name);
  if (enc.empty()) return Err::BadName;
  std::string dir;
  if (Err e = prepareDir(dir); e != Err::Ok) return e;
  if (init.size > std::uint64_t(INT64_MAX) - kHeaderPage) return Err::NoMemory;
  NsLock lock(dir);
  if (!lock.held()) return Err::Io;
  std::string path = dir + "/" + enc;

  int probe = openFile(path, O_RDONLY);
  if (probe >= 0) {
    // Not a file of ours (a FIFO, say) is no object either; replacing it
    // keeps a planted file from blocking the name for good.
    bool stale = replace || !regularOfOurs(probe) || nobodyHolds(probe) || orphanedByCrash(path, probe);
    ::close(probe);
    if (!stale) return Err::Exists;
    // A dead process's object, or one to replace: others that still hold
    // the old file keep it, unnamed (their memory's creatorGone() says so);
    // the new one starts zeroed.
    unlinkObject(path);
  } else if (errno != ENOENT) {
    // Unopenable (a symbolic link, a socket): no object either when it is
    // not a regular file, so it is replaced the same way.
    const int e = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return errFromErrno(e);
    unlinkObject(path);
  }

  std::unique_ptr<ObjectFile> f(new ObjectFile);
  f->kind_ = kind;
  f->dir_ = dir;
  f->path_ = path;
  f->fd_ = openFile(path, O_RDWR | O_CREAT | O_EXCL);
  if (f->fd_ < 0) return errFromErrno(errno);
  // From here on a failure must undo the file: releaseLocked() removes it
  // because our descriptor is its only holder.
  Err err = Err::Ok;
  // Nothing of ours takes LOCK_EX outside the namespace lock; NB keeps a
  // stranger's lock from blocking us while we hold it.
  if (flockFd(f->fd_, LOCK_SH | LOCK_NB) != 0) {
    err = Err::Io;
  } else if (int r = ::posix_fallocate(f->fd_, 0, off_t(kHeaderPage + init.size)); r != 0) {
    // Reserving the pages now turns a full /dev/shm into NoMemory here
    // instead of SIGBUS on some later write through the mapping.
    err = errFromErrno(r);
  } else {
    if (!f->mapHeader()) {
      err = Err::NoMemory;
    } else {
      *f->header_ = init;
      f->header_->magic = kObjectMagic;
      f->header_->kind = std::uint32_t(kind);
      f->header_->liveMark = 0;
    }
  }
  if (err == Err::Ok && kind == Kind::Mutex) {
    int lfd = createLockFile(f->lockPath());
    if (lfd < 0) err = Err::Io;
    else ::close(lfd);
  }
  if (err == Err::Ok && kind == Kind::Memory) {
    // The creator alone holds the memory's lock file and its liveness mark,
    // for as long as it holds the memory: openers can tell whether their
    // creator still lives (openers of older builds by the lock file).
    f->creatorFd_ = createLockFile(f->lockPath());
    if (f->creatorFd_ < 0 || flockFd(f->creatorFd_, LOCK_SH | LOCK_NB) != 0) err = Err::Io;
    else f->holdLiveMark();
  }
  if (err == Err::Ok && underLock) err = underLock(*f);
  if (err != Err::Ok) {
    f->releaseLocked();
    return err;
  }
  out = std::move(f);
  return Err::Ok;
}

void ObjectFile::holdLiveMark() {
  liveFd_ = createLockFile(livePath());
  if (liveFd_ >= 0 && rangeLock(liveFd_, RangeLockKind::Read, 0, 0, false)) {
    header_->liveMark = kLiveMark;
    return;
  }
  // No such locks here (an old kernel, another file system): unmarked, the
  // memory is checked through lockPath() alone.
  if (liveFd_ >= 0) ::close(std::exchange(liveFd_, -1));
  ::unlink(livePath().c_str());
}

bool ObjectFile::mapHeader() {
  void* p = ::mmap(nullptr, kHeaderPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  header_ = static_cast<ObjectHeader*>(p);
  return true;
}

Err ObjectFile::open(std::string_view name, Kind kind, std::unique_ptr<ObjectFile>& out) {
  out.reset();
  std::string enc = encodeName(name);
  if (enc.empty()) return Err::BadName;
  std::string dir;
  if (Err e = prepareDir(dir); e != Err::Ok) return e;
  NsLock lock(dir);
  if (!lock.held()) return Err::Io;

  std::unique_ptr<ObjectFile> f(new ObjectFile);
  f->kind_ = kind;
  f->dir_ = dir;
  f->path_ = dir + "/" + enc;
  f->fd_ = openFile(f->path_, O_RDWR);
  if (f->fd_ < 0) return errno == ENOENT ? Err::NotFound : errFromErrno(errno);
  if (!regularOfOurs(f->fd_)) {
    ::close(std::exchange(f->fd_, -1));  // not ours to remove either
    return Err::Io;
  }
  if (nobodyHolds(f->fd_)) {
    f->releaseLocked();  // removes the stale file
    return Err::NotFound;
  }
  // Only namespace-locked code takes LOCK_EX, so this cannot block; NB keeps
  // a surprise from hanging us.
  Err err = Err::Ok;
  struct stat st {};
  if (flockFd(f->fd_, LOCK_SH | LOCK_NB) != 0 || ::fstat(f->fd_, &st) != 0) {
    err = Err::Io;
  } else if (std::uint64_t(st.st_size) < kHeaderPage) {
    err = Err::Io;  // not one of ours: creators size the file under the lock
  } else {
    if (!f->mapHeader()) {
      err = Err::NoMemory;
    } else {
      if (f->header_->magic != kObjectMagic) err = Err::Io;
      else if (f->header_->kind != std::uint32_t(kind)) err = Err::WrongKind;
      else if (f->header_->size > std::uint64_t(st.st_size) - kHeaderPage) err = Err::Io;
    }
  }
  if (err != Err::Ok) {
    f->releaseLocked();  // leaves the file alone: other handles hold it
    return err;
  }
  out = std::move(f);
  return Err::Ok;
}

bool ObjectFile::intact() const {
  if (fd_ < 0 || header_ == nullptr || !pathNamesFd(path_, fd_)) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || std::uint64_t(st.st_size) < kHeaderPage) return false;
  const ObjectHeader& h = *header_;
  return h.magic == kObjectMagic && h.kind == std::uint32_t(kind_) &&
         h.size <= std::uint64_t(st.st_size) - kHeaderPage;
}

bool ObjectFile::creatorGone() const {
  if (kind_ != Kind::Memory) return false;
  // Our memory was replaced by a new creator's: ours has none any more, and
  // the companions at the name are the new creator's.
  if (!pathNamesFd(path_, fd_)) return true;
  switch (liveMarkSays(path_, std::atomic_ref<std::uint32_t>(header_->liveMark).load())) {
    case Creator::Alive: return !pathNamesFd(path_, fd_);  // the mark tested may be a new creator's
    case Creator::Gone: return true;
    case Creator::Unknown: break;
  }
  NsLock lock(dir_);
  if (!lock.held()) return false;  // unknown counts as alive
  return !pathNamesFd(path_, fd_) || !lockFileHeld(path_);
}

void ObjectFile::releaseLocked() {
  markClosed(header_, creatorFd_);
  if (header_ != nullptr) ::munmap(header_, kHeaderPage);
  header_ = nullptr;
  if (creatorFd_ >= 0) ::close(std::exchange(creatorFd_, -1));
  if (liveFd_ >= 0) ::close(std::exchange(liveFd_, -1));
  if (fd_ < 0) return;
  // Converting our LOCK_SH succeeds only when no other handle in any process
  // holds the file: we are the last, so nothing may be left behind. (A failed
  // conversion drops our shared lock, which is harmless: we close next.) A
  // name that meanwhile leads to another file is left to that file.
  if (nobodyHolds(fd_) && pathNamesFd(path_, fd_)) unlinkObject(path_);
  ::close(fd_);
  fd_ = -1;
}

ObjectFile::~ObjectFile() {
  if (fd_ < 0) return;
  NsLock lock(dir_);
  if (lock.held()) {
    releaseLocked();
  } else {
    // No lock, no removal: the file stays, stale, until the next create,
    // open or probe of its name replaces it.
    markClosed(header_, creatorFd_);
    if (header_ != nullptr) ::munmap(header_, kHeaderPage);
    if (creatorFd_ >= 0) ::close(creatorFd_);
    if (liveFd_ >= 0) ::close(liveFd_);
    ::close(fd_);
  }
}

}  // namespace plat
