// Threads: see ServerGroup.h.
#include "ServerGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "NamedObjects.h"
#include "RangeLock.h"

namespace {

// Where a name's two bytes lie: apart for different names (a 64-bit hash).
off_t ByteOf(const std::string& server) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : server) h = (h ^ c) * 1099511628211ull;
  return static_cast<off_t>((h >> 4) * 2);
}

constexpr off_t kTurn = 1;

}  // namespace

ServerGroup::ServerGroup(const std::string& server) : at_(ByteOf(server)) {
  // Opened as the namespace's own lock file is: never through a link, nor
  // held up by a FIFO planted under the name.
  const std::string path = plat::namespaceDir() + "/" + kGroupLockFile;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

ServerGroup::ServerGroup(const std::string& server, int heldTurnFd) : fd_(heldTurnFd), at_(ByteOf(server)) {
  if (fd_ >= 0) fcntl(fd_, F_SETFD, FD_CLOEXEC);
  in_ = true;
  turn_ = fd_ >= 0;
  forGood_ = true;
}

ServerGroup::~ServerGroup() {
  if (fd_ >= 0) close(fd_);
}

bool ServerGroup::Lock(plat::RangeLockKind kind, off_t at, bool wait) const {
  return fd_ >= 0 && plat::rangeLock(fd_, kind, at, 1, wait);
}

bool ServerGroup::OthersIn() const { return fd_ >= 0 && plat::rangeLockHeld(fd_, at_, 1) == 1; }

void ServerGroup::Join() {
  Lock(plat::RangeLockKind::Read, at_, false);
  in_ = true;
}

void ServerGroup::TakeTurn(bool forGood) {
  std::lock_guard<std::mutex> g(turnLock_);
  forGood_ = forGood_ || forGood;
  if (!turn_) turn_ = Lock(plat::RangeLockKind::Write, at_ + kTurn, true);
}

void ServerGroup::EndTurn() {
  std::lock_guard<std::mutex> g(turnLock_);
  if (forGood_ || !turn_) return;
  Lock(plat::RangeLockKind::Unlock, at_ + kTurn, false);
  turn_ = false;
}

int ServerGroup::KeepTurnAcrossExec() {
  std::lock_guard<std::mutex> g(turnLock_);
  if (fd_ < 0 || !turn_) return -1;
  fcntl(fd_, F_SETFD, 0);
  return fd_;
}
