// Threads: see HidIo.h.
#include "HidIo.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "Sys.h"

namespace plat {

namespace {

// A simulated device answers its client at once; the limit only keeps a
// stuck simulator from hanging the notification thread.
constexpr int kSimAnswerMs = 5000;
constexpr std::size_t kMaxDescriptor = 4096;

// Simulated devices are reached over Unix sockets and real ones through hidraw character nodes, so
// every fd-based entry point below uses this check to pick its path; a failed fstat counts as not
// a socket.
bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT makes a full socket
// return EAGAIN (EWOULDBLOCK is mapped to it) rather than block. A short send is reported as EIO.
int SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  const ssize_t n = sys::retry([&] { return ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  return std::size_t(n) == size ? 0 : EIO;
}

// The next datagram of type `type` (or `alsoType`, when not 0) within the
// limit, its type byte first; input reports that come first are dropped
// (nobody reads them yet).
int SimAnswer(int fd, std::uint8_t type, std::vector<std::uint8_t>& out, std::uint8_t alsoType = 0) {
  const auto deadline = sys::Deadline::afterMs(kSimAnswerMs);
  // Room for the type byte, three 16-bit ids and the largest accepted descriptor, which is the
  // longest Info answer SimQuery can get.
  std::vector<std::uint8_t> buf(1 + 3 * 2 + kMaxDescriptor);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ms = int(deadline.remainingNs(std::int64_t(kSimAnswerMs) * 1000000) / 1000000);
    const int r = sys::retry([&] { return ::poll(&p, 1, ms); });
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    // MSG_TRUNC makes recv return the datagram's real length, so a datagram longer than the buffer
    // shows as n greater than buf.size() and fails with EMSGSIZE.
    const ssize_t n = sys::retry([&] { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    if (n == 0) return EPIPE;  // the simulator closed the connection
    if (std::size_t(n) > buf.size()) return EMSGSIZE;
    // Datagrams of any other type are skipped, and the wait goes on against the same deadline.
    if (buf[0] != type && (alsoType == 0 || buf[0] != alsoType)) continue;
    out.assign(buf.begin(), buf.begin() + n);
    return 0;
  }
}

// Info's fields (without its type) and whether the device numbers writes.
// An older device answers Info to the longer Query as to the short one.
int SimQuery(int fd, std::vector<std::uint8_t>& info, bool& numbered) {
  const std::uint8_t q[2] = {kSimQuery, kSimAskNumbered};
  if (const int e = SendAll(fd, q, sizeof q)) return e;
  if (const int e = SimAnswer(fd, kSimInfo, info, kSimNumberedInfo)) return e;
  // The answer's type byte tells which form the device replied with. It is removed so info starts
  // with the little-endian vendor, product and version ids, six bytes, which HidGetAttributes
  // reads and HidGetReportDescriptor skips.
  numbered = info[0] == kSimNumberedInfo;
  info.erase(info.begin());
  return info.size() < 6 ? EPROTO : 0;
}

int OpenSim(const std::string& path, HidShare share, int& fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL, which the memcpy below copies too.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking from the start: a simulator that does not take connections
  // (a full backlog) fails the open instead of stopping the caller's thread.
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int e = 0;
  if (sys::retry([&] { return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) e = errno;
  const std::uint8_t open[2] = {kSimOpen, std::uint8_t(share)};
  if (!e) e = SendAll(s, open, sizeof open);
  std::vector<std::uint8_t> answer;
  if (!e) e = SimAnswer(s, kSimOpened, answer);
  // The Opened answer must be exactly two bytes with status 0. Status 2 becomes EACCES; any other
  // status or length becomes EBUSY. On every failure the socket is closed before returning.
  if (!e && (answer.size() != 2 || answer[1] != 0)) e = answer.size() == 2 && answer[1] == 2 ? EACCES : EBUSY;
  if (e) {
    ::close(s);
    return e;
  }
  fd = s;
  return 0;
}

int OpenHidraw(const std::string& path, HidShare share, int& fd) {
  // O_NONBLOCK makes an empty node answer EAGAIN, so the threads wait with poll (HidWait) and
  // never sit blocked inside read or write.
  const int d = sys::retry([&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
  if (d < 0) return errno;
  struct stat st {};
  // Only a character device is accepted here; a regular file or directory at the path gives
  // ENODEV.
  if (::fstat(d, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(d);
    return ENODEV;
  }
  // hidraw itself lets anyone open a node any number of times; the lock
  // keeps our own openers to the share mode they asked for.
  const int how = (share == HidShare::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // LOCK_NB makes a conflicting lock fail at once. EWOULDBLOCK is reported as EBUSY, so a second
  // exclusive opener gets the same answer as the simulator's refusal.
  if (sys::retry([&] { return ::flock(d, how); }) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(d);
    return e;
  }
  fd = d;
  return 0;
}

// bcdDevice of the USB device above the hidraw node, if there is one.
std::uint16_t HidrawVersion(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::error_code ec;
  namespace fs = std::filesystem;
  // The node's major:minor number leads through /sys/dev/char to its device directory. canonical
  // resolves the symlink so that parent_path climbs the real device tree.
  fs::path dev = fs::canonical("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                   std::to_string(minor(st.st_rdev)) + "/device",
                               ec);
  if (ec) return 0;
  // The device directory and up to three of its parents are tried. The first readable hex
  // bcdDevice wins; with none, the version stays 0.
  for (int up = 0; up < 4 && !dev.empty(); ++up, dev = dev.parent_path()) {
    std::ifstream in(dev / "bcdDevice");
    unsigned v = 0;
    if (in >> std::hex >> v) return std::uint16_t(v);
  }
  return 0;
}

// Guards gSysfsRoot, which HidSetSysfsRoot may change from one thread while HidSystemDir reads it
// on another.
std::mutex gSysfsLock;
std::string gSysfsRoot;  // empty: /sys

}  // namespace

void HidSetSysfsRoot(std::string root) {
  std::lock_guard<std::mutex> g(gSysfsLock);
  gSysfsRoot = std::move(root);
}

// For a socket at /run/x/dev0 this gives /run/x/.dev0.device. For /dev/hidraw0 it gives
// /sys/class/hidraw/hidraw0/device under the configured root. A path without a slash uses the
// current directory. A path that cannot be stat'ed takes the sysfs form.
std::string HidSystemDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return dir + "/." + name + ".device";
  std::lock_guard<std::mutex> g(gSysfsLock);
  return (gSysfsRoot.empty() ? std::string("/sys") : gSysfsRoot) + "/class/hidraw/" + name + "/device";
}

int HidSystemInfo(const std::string& path, HidAttributes& ids, std::vector<std::uint8_t>& descriptor) {
  ids = {};
  descriptor.clear();
  const std::string dir = HidSystemDir(path);
  std::ifstream uevent(dir + "/uevent");
  if (!uevent) return ENOENT;
  bool found = false;
  // Only the first valid HID_ID line is taken. For example, HID_ID=0003:00001234:00005678 gives
  // vendor 0x1234 and product 0x5678; the bus field is read but not kept.
  for (std::string line; !found && std::getline(uevent, line);) {
    unsigned bus = 0, vendor = 0, product = 0;
    // The ids are 32-bit fields in sysfs; a HID device's are 16-bit.
    found = line.rfind("HID_ID=", 0) == 0 && std::sscanf(line.c_str() + 7, "%x:%x:%x", &bus, &vendor, &product) == 3 &&
            vendor <= 0xFFFF && product <= 0xFFFF;
    if (found) {
      ids.VendorId = std::uint16_t(vendor);
      ids.ProductId = std::uint16_t(product);
    }
  }
  if (!found) return EPROTO;
  std::ifstream d(dir + "/report_descriptor", std::ios::binary);
  if (!d) return ENOENT;
  // Reading one byte more than the limit shows an oversized descriptor: 4097 bytes read means more
  // than 4096, so EPROTO is returned. An empty descriptor is refused the same way.
  descriptor.resize(kMaxDescriptor + 1);
  d.read(reinterpret_cast<char*>(descriptor.data()), std::streamsize(descriptor.size()));
  const std::size_t n = std::size_t(d.gcount());
  if (n == 0 || n > kMaxDescriptor) return EPROTO;
  descriptor.resize(n);
  return 0;
}

std::string HidDeviceDir() {
  // When this variable is set and not empty, devices are looked for in that directory with the
  // name prefix hid; otherwise in /dev with hidraw.
  const char* dir = std::getenv("QUAYHOLD_HID_DIR");
  return dir && *dir ? dir : "/dev";
}

std::string HidDeviceNamePrefix() {
  const char* dir = std::getenv("QUAYHOLD_HID_DIR");
  return dir && *dir ? "hid" : "hidraw";
}

int HidOpenPath(const std::string& path, HidShare share, int& fd) {
  // fd is -1 whenever the open fails, because OpenSim and OpenHidraw only set it on success.
  fd = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISSOCK(st.st_mode) ? OpenSim(path, share, fd) : OpenHidraw(path, share, fd);
}

int HidGetAttributes(int fd, HidAttributes& out) {
  out = {};
  if (IsSocket(fd)) {
    std::vector<std::uint8_t> info;
    bool numbered = false;
    if (const int e = SimQuery(fd, info, numbered)) return e;
    // The simulator sends each id little-endian; hidraw gives no version, so it comes from sysfs.
    out.VendorId = std::uint16_t(info[0] | info[1] << 8);
    out.ProductId = std::uint16_t(info[2] | info[3] << 8);
    out.Version = std::uint16_t(info[4] | info[5] << 8);
    return 0;
  }
  hidraw_devinfo di{};
  if (::ioctl(fd, HIDIOCGRAWINFO, &di) != 0) return errno;
  out.VendorId = std::uint16_t(di.vendor);
  out.ProductId = std::uint16_t(di.product);
  out.Version = HidrawVersion(fd);
  return 0;
}

int HidGetReportDescriptor(int fd, std::vector<std::uint8_t>& out, HidWriteAnswering* answering) {
  out.clear();
  if (IsSocket(fd)) {
    std::vector<std::uint8_t> info;
    bool numbered = false;
    if (const int e = SimQuery(fd, info, numbered)) return e;
    // The descriptor is whatever follows the six id bytes of the Info answer.
    out.assign(info.begin() + 6, info.end());
    if (answering) *answering = numbered ? HidWriteAnswering::Numbered : HidWriteAnswering::InOrder;
    return 0;
  }
  // A hidraw device never answers writes, so only simulated devices report InOrder or Numbered.
  if (answering) *answering = HidWriteAnswering::None;
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return errno;
  // The size is checked before HIDIOCGRDESC so the copy never exceeds the fixed value array.
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return EPROTO;
  hidraw_report_descriptor d{};
  d.size = std::uint32_t(size);
  if (::ioctl(fd, HIDIOCGRDESC, &d) != 0) return errno;
  out.assign(d.value, d.value + size);
  return 0;
}

std::uint32_t HidInputBuffers(int fd, std::uint32_t wanted) {
  // hidraw keeps a fixed ring of 64 reports per opener; the simulated
  // device's socket holds at least as many as are asked for.
  return IsSocket(fd) ? wanted : 64;
}

// Returns the report length, or a negated errno such as -EAGAIN when nothing is queued. It never
// returns 0, because end of file becomes -EPIPE.
long HidReadReport(int fd, std::uint8_t* buffer, std::size_t size, std::vector<HidWriteAnswer>* answers) {
  if (IsSocket(fd)) {
    for (;;) {
      std::uint8_t type = 0;
      // The scatter list puts the datagram's type byte apart, so the report lands at buffer[0] and
      // the returned length excludes the type byte.
      iovec iov[2] = {{&type, 1}, {buffer, size}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      const ssize_t n = sys::retry([&] { return ::recvmsg(fd, &m, MSG_DONTWAIT); });
      if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
      if (n == 0) return -EPIPE;
      // A write answer is status byte 0 for taken, then optionally a little-endian 32-bit number.
      // A 6-byte datagram is type, status and four number bytes. Answers are collected and reading
      // goes on, so the caller gets either an input report or an error.
      if (type == kSimWritten) {
        if (answers && n >= 2) {
          HidWriteAnswer a;
          a.Taken = buffer[0] == 0;
          if (n >= 6 && size >= 5) {
            a.Numbered = true;
            a.Number = std::uint32_t(buffer[1]) | std::uint32_t(buffer[2]) << 8 | std::uint32_t(buffer[3]) << 16 |
                       std::uint32_t(buffer[4]) << 24;
          }
          answers->push_back(a);
        }
        continue;
      }
      if (type != kSimInput) continue;  // a late answer to a query
      // The kernel flags a datagram longer than one type byte plus size; it is reported as
      // EMSGSIZE, not cut short.
      if (m.msg_flags & MSG_TRUNC) return -EMSGSIZE;
      return long(n - 1);
    }
  }
  // A buffer one byte longer shows a report that would not fit.
  std::vector<std::uint8_t> tmp(size + 1);
  const ssize_t n = sys::retry([&] { return ::read(fd, tmp.data(), tmp.size()); });
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  if (n == 0) return -EPIPE;
  // With size 65, a 66-byte report fills the extra byte and is refused. hidraw would otherwise
  // drop the tail silently.
  if (std::size_t(n) > size) return -EMSGSIZE;
  std::memcpy(buffer, tmp.data(), std::size_t(n));
  return long(n);
}

int HidWriteReport(int fd, const std::uint8_t* report, std::size_t size, std::uint32_t number) {
  if (IsSocket(fd)) {
    // A nonzero number selects the numbered form with a little-endian 5-byte header; 0 sends the
    // plain form with a 1-byte header.
    std::uint8_t head[5] = {number ? kSimNumberedOutput : kSimOutput, std::uint8_t(number),
                            std::uint8_t(number >> 8), std::uint8_t(number >> 16), std::uint8_t(number >> 24)};
    const std::size_t headSize = number ? 5 : 1;
    iovec iov[2] = {{head, headSize}, {const_cast<std::uint8_t*>(report), size}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    const ssize_t n = sys::retry([&] { return ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    // Success only when the whole datagram went out, header included: 70 bytes for a numbered
    // 65-byte report.
    return std::size_t(n) == size + headSize ? 0 : -EIO;
  }
  const ssize_t n = sys::retry([&] { return ::write(fd, report, size); });
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  // hidraw counts the id byte it strips for devices without ids.
  return std::size_t(n) >= size - 1 ? 0 : -EIO;
}

void HidDrainInput(int fd) {
  std::uint8_t buf[4096 + 1];
  // At most 4096 reports are discarded. Oversized ones are consumed too, and the loop ends at the
  // first other error, normally EAGAIN once the node is empty.
  for (int i = 0; i < 4096; ++i) {
    const long n = HidReadReport(fd, buf, sizeof buf);
    if (n < 0 && n != -EMSGSIZE) return;
  }
}

// An eventfd counter: Set adds 1, and Reset's read returns the count and zeroes it. Non-blocking,
// so Reset on an unset event returns at once.
HidEvent::HidEvent(bool manualReset) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), manual_(manualReset) {}

HidEvent::~HidEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void HidEvent::Set() {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void HidEvent::Reset() {
  std::uint64_t v = 0;
  (void)!::read(fd_, &v, sizeof v);
}

// A negative ms waits without limit. An auto-reset event is cleared by the waiter that sees it, so
// one Set wakes one Wait.
bool HidEvent::Wait(int ms) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = sys::Deadline::afterMs(ms < 0 ? 0xFFFFFFFFu : std::uint32_t(ms));
  for (;;) {
    const int left = ms < 0 ? -1 : int(deadline.remainingNs(std::int64_t(ms) * 1000000) / 1000000);
    const int r = ::poll(&p, 1, left);
    // An interrupted poll is retried with the time still left, not the full ms.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (!manual_) Reset();
    return true;
  }
}

// When several are ready at once, first wins over second and second over the device. A missing
// second uses fd -1, which poll ignores.
HidWake HidWait(int fd, bool forWrite, HidEvent& first, HidEvent* second, int ms) {
  const auto deadline = sys::Deadline::afterMs(ms < 0 ? 0xFFFFFFFFu : std::uint32_t(ms));
  for (;;) {
    pollfd p[3] = {{first.Fd(), POLLIN, 0}, {second ? second->Fd() : -1, POLLIN, 0},
                   {fd, short(forWrite ? POLLOUT : POLLIN), 0}};
    // The remaining time is rounded up to whole milliseconds, so 1.2 ms left waits 2 ms instead of
    // polling with 0 and spinning.
    const int left = ms < 0 ? -1 : int((deadline.remainingNs(std::int64_t(ms) * 1000000) + 999999) / 1000000);
    const int r = ::poll(p, 3, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return HidWake::Error;
    }
    if (r == 0) return HidWake::Timeout;
    if (p[0].revents) {
      if (first.Wait(0)) return HidWake::First;
      continue;  // an auto-reset event another waiter took
    }
    if (second && p[1].revents) {
      if (second->Wait(0)) return HidWake::Second;
      continue;
    }
    // Any event on the device counts, including POLLERR and POLLHUP, which poll reports unasked;
    // the caller's next read or write then returns the error.
    if (p[2].revents) return HidWake::Device;
  }
}

// The duplicate gets the lowest free descriptor and close-on-exec; -1 means failure.
int HidDup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void HidCloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace plat
