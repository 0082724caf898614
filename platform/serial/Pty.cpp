// Threads: see Pty.h.
#include "Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "ComBaud.h"
#include "Sys.h"

namespace plat {

namespace {
// cfmakeraw turns off line editing, echo and translation. VMIN and VTIME of 0 make a read return
// at once with whatever is there. If tcgetattr fails, the tty is left as it is.
void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
}
}  // namespace

// The members start at -1, so the Close inside the move assignment has nothing to release here.
PtyPair::PtyPair(PtyPair&& o) noexcept { *this = std::move(o); }

PtyPair& PtyPair::operator=(PtyPair&& o) noexcept {
  if (this != &o) {
    // Whatever this pair held before the move is released first: both descriptors and its link.
    Close();
    master_ = std::exchange(o.master_, -1);
    slave_ = std::exchange(o.slave_, -1);
    slavePath_ = std::move(o.slavePath_);
    link_ = std::move(o.link_);
    // A moved-from string's contents are unspecified. Clearing it makes sure the source's
    // destructor cannot unlink the path this object now owns.
    o.link_.clear();
  }
  return *this;
}

PtyPair::~PtyPair() { Close(); }

bool PtyPair::Create(PtyPair& out) {
  // An existing pair in `out` is closed and unlinked before its fields are overwritten.
  out.Close();
  int m = -1, s = -1;
  char name[PATH_MAX] = {};
  // openpty writes the slave's path into `name`. Both sides are then made close-on-exec, so
  // spawned peers do not inherit them. The master is made non-blocking, so Read and Write can wait
  // in poll against a deadline instead of in the read or write call.
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return false;
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  MakeRaw(m);
  MakeRaw(s);
  out.master_ = m;
  out.slave_ = s;
  out.slavePath_ = name;
  return true;
}

// For example, dir "/tmp/com" and n 3 give "/tmp/com/COM3". Any file already at that path is
// removed first. If symlink fails, link_ stays empty.
bool PtyPair::LinkAs(const std::string& dir, unsigned n) {
  Unlink();
  std::string link = dir + "/COM" + std::to_string(n);
  ::unlink(link.c_str());
  if (::symlink(slavePath_.c_str(), link.c_str()) != 0) return false;
  link_ = link;
  return true;
}

void PtyPair::Unlink() {
  if (!link_.empty()) ::unlink(link_.c_str());
  link_.clear();
}

// The read is tried before any wait, so bytes that are already there come back without a poll. The
// result of ppoll is ignored: the loop reads again and checks the deadline again.
int PtyPair::Read(std::uint8_t* buffer, std::size_t max, std::uint32_t timeoutMs) {
  const auto deadline = sys::Deadline::afterMs(timeoutMs);
  for (;;) {
    const ssize_t k = ::read(master_, buffer, max);
    if (k > 0) return int(k);
    if (k == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
    const std::int64_t ns = deadline.remainingNs(INT64_MAX);
    if (ns <= 0) return 0;
    pollfd p{master_, POLLIN, 0};
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    ::ppoll(&p, 1, &ts, nullptr);
  }
}

int PtyPair::Write(const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  // The loop runs until every byte is written. On EAGAIN it waits up to 2000 ms for room; no room
  // in that time gives -1, and whatever was written stays written. A size of 0 returns 0 without a
  // write.
  while (sent < size) {
    const ssize_t k = ::write(master_, data + sent, size - sent);
    if (k > 0) {
      sent += std::size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) return -1;
    pollfd p{master_, POLLOUT, 0};
    if (sys::retry([&] { return ::poll(&p, 1, 2000); }) <= 0) return -1;
  }
  return int(size);
}

bool PtyPair::SlaveLine(TtyLine& out) const {
  termios t{};
  if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return false;
  out = TtyLine{};
  if (!serial_detail::GetBaud(slave_, &out.Baud)) return false;
  if (t.c_cflag & PARENB) {
    const bool odd = t.c_cflag & PARODD;
    // With PARENB set: CMSPAR with PARODD gives 3 (mark), CMSPAR alone gives 4 (space), PARODD
    // alone gives 1, and neither gives 2. Without PARENB, Parity stays 0.
    out.Parity = (t.c_cflag & CMSPAR) ? (odd ? 3 : 4) : (odd ? 1 : 2);
  }
  out.StopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  out.ParityCheck = t.c_iflag & INPCK;
  out.HardwareFlow = t.c_cflag & CRTSCTS;
  out.SoftwareFlow = t.c_iflag & (IXON | IXOFF);
  // Raw holds only when every condition is met. For example, CS7 or echo still on makes it false.
  out.Raw = (t.c_cflag & CSIZE) == CS8 && !(t.c_oflag & OPOST) && !(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) &&
            !(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK));
  return true;
}

void PtyPair::Close() {
  // The link is removed before the descriptors close. Every field ends at -1 or empty, so a second
  // Close does nothing.
  Unlink();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

}  // namespace plat
