// Threads: see ComPort.h.
#include "ComPort.h"

#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ComBaud.h"
#include "Sys.h"

namespace plat {

namespace {

speed_t StandardSpeed(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

bool ModemBits(int fd, int request, int bits) { return sys::retry([&] { return ioctl(fd, request, &bits); }) == 0; }

// Closes a descriptor once; close() is not retried (see sys::retry).
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ComPortDir() {
  const char* dir = std::getenv("QUAYHOLD_COM_DIR");
  return dir && *dir ? dir : "/dev";
}

std::string ComPortPath(unsigned n) {
  const char* dir = std::getenv("QUAYHOLD_COM_DIR");
  if (dir && *dir) return std::string(dir) + "/COM" + std::to_string(n);
  std::string link = "/dev/COM" + std::to_string(n);
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) return link;
  return "/dev/ttyS" + std::to_string(n == 0 ? 0 : n - 1);
}

std::uint32_t ComPort::TotalTimeoutMs(std::uint32_t baud, std::uint32_t bytes) {
  const std::uint32_t perByte = (baud ? 9600 / baud : 9600) + 1;
  return 2000 + perByte * bytes;
}

int ComPort::Refuse(int& fd, int result, const std::string& why) {
  CloseFd(fd);
  openFailure_ = why;
  return result;
}

int ComPort::Open(unsigned port, std::uint32_t baud, const ComPortOptions* options) {
  Close();
  openFailure_.clear();
  int fd = -1;
  // Baud 0 cannot give a per-byte time-out, and port 0 has no name.
  if (port < 1 || port > 255) return Refuse(fd, kFailed, "COM" + std::to_string(port) + ": no such port number");
  const std::string path = ComPortPath(port);
  if (baud == 0) return Refuse(fd, kFailed, path + ": baud rate 0");
  const auto system = [&](int e) { return path + ": " + std::generic_category().message(e); };

  fd = sys::retry([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  // EBUSY: another opener set TIOCEXCL.
  if (fd < 0) return Refuse(fd, errno == EBUSY ? kBusy : kFailed, system(errno));

  // TIOCEXCL refuses later opens of the tty, but not to a privileged opener;
  // the flock on the device node covers that case and every opener that
  // goes through this driver.
  if (sys::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int e = errno;
    return e == EWOULDBLOCK ? Refuse(fd, kBusy, system(EBUSY)) : Refuse(fd, kFailed, system(e));
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return Refuse(fd, kFailed, system(errno) + " (no serial port)");
  ::ioctl(fd, TIOCEXCL);

  ComPortOptions opt;
  if (options) opt = *options;
  // Raw binary bytes, 8 data bits, no software flow control, no character
  // translation or replacement in either direction.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  if (opt.Parity != 0) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    if (opt.Parity == 1) tio.c_cflag |= PARODD;
    if (opt.Parity == 3) tio.c_cflag |= PARODD | CMSPAR;  // mark
  }
  if (opt.StopBits == 2) tio.c_cflag |= CSTOPB;
  // Linux has one switch for both hardware handshakes: CTS gating output and
  // RTS following the input buffer. It follows the CTS option, since ignoring
  // a target's CTS loses data; RTS mode 0 without CTS then holds RTS high.
  if (opt.Cts) tio.c_cflag |= CRTSCTS;
  // VMIN 0 / VTIME 0 with O_NONBLOCK: reads never block in the kernel, so the
  // read time-outs are ours (poll) and Close can always wake a reader.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = StandardSpeed(baud);
  if (speed != B0) {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
  }
  if (sys::retry([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0 ||
      (speed == B0 && !serial_detail::SetCustomBaud(fd, baud)))
    return Refuse(fd, kFailed, system(errno) + " (line settings at " + std::to_string(baud) + " baud refused)");
  // Modem lines. A pseudo-terminal has none and answers these ioctls with an
  // error; that is its nature, not a failed open, so the results are not
  // checked (the tests run on pseudo-terminals).
  ModemBits(fd, TIOCMBIS, TIOCM_DTR);
  ModemBits(fd, opt.Rts == 3 ? TIOCMBIC : TIOCMBIS, TIOCM_RTS);
  if (options) rtsToggle_ = opt.Rts == 1;

  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Refuse(fd, kFailed, system(errno));
  if (!rxKick_.valid()) rxKick_ = Event::createUnnamed(false, false);
  if (!txKick_.valid()) txKick_ = Event::createUnnamed(false, false);
  rxKick_.reset();
  txKick_.reset();
  fd_ = fd;
  baud_ = baud;
  // Nothing read before this open belongs to it.
  ahead_.resize(kReadAhead);
  aheadPos_ = aheadEnd_ = 0;
  stopping_ = false;
  lastRead_ = 0;
  try {
    rxThread_ = std::thread([this] { RxThread(); });
    txThread_ = std::thread([this] { TxThread(); });
  } catch (...) {
    Close();
    openFailure_ = path + ": no thread for the port";
    return kFailed;
  }
  return kOpened;
}

void ComPort::Close() {
  if (fd_ < 0) return;
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  rxKick_.set();
  txKick_.set();
  // Joined without a limit: both threads wake at once, since the reader and
  // the writer poll the stop descriptor with the port and the kicks are set.
  // A write under way is cut short (its rest discarded) rather than let run:
  // a target that stopped reading could keep it going for the whole write
  // time-out, over a minute for a large frame, with the main thread blocked.
  if (rxThread_.joinable()) rxThread_.join();
  if (txThread_.joinable()) txThread_.join();
  // The exclusive flag belongs to the tty, not to our descriptor: a tty that
  // someone else keeps open (the far end of a pty, a getty) would otherwise
  // refuse our own next open.
  ::ioctl(fd_, TIOCNXCL);
  CloseFd(fd_);
  CloseFd(stopFd_);
}

void ComPort::KickTx() { txKick_.set(); }
void ComPort::KickRx() { rxKick_.set(); }

bool ComPort::SetRts(bool on) { return fd_ >= 0 && ModemBits(fd_, on ? TIOCMBIS : TIOCMBIC, TIOCM_RTS); }
bool ComPort::SetDtr(bool on) { return fd_ >= 0 && ModemBits(fd_, on ? TIOCMBIS : TIOCMBIC, TIOCM_DTR); }
bool ComPort::SetBreak(bool on) {
  return fd_ >= 0 && sys::retry([&] { return ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }) == 0;
}

void ComPort::PauseUnlessStopping(std::uint32_t ms) {
  pollfd p{stopFd_, POLLIN, 0};
  const auto deadline = sys::Deadline::afterMs(ms);
  while (!stopping_ && !deadline.passed()) {
    const std::int64_t ns = deadline.remainingNs(std::int64_t(ms) * 1'000'000);
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    ::ppoll(&p, 1, &ts, nullptr);
  }
}

int ComPort::ReadExact(std::uint8_t* buffer, int n) {
  const auto total = sys::Deadline::afterMs(TotalTimeoutMs(baud_, std::uint32_t(n)));
  std::int64_t lastByteNs = -1;
  int got = 0;
  // Bytes that came with an earlier read go first: the consumer asks for a
  // frame in three small pieces, and the port is read once per burst, not
  // once (with a poll) per piece.
  const auto take = [&] {
    const std::size_t k = std::min(aheadEnd_ - aheadPos_, std::size_t(n - got));
    if (k == 0) return;
    std::memcpy(buffer + got, ahead_.data() + aheadPos_, k);
    aheadPos_ += k;
    got += int(k);
    lastByteNs = sys::monoNowNs();
  };
  take();
  while (got < n) {
    std::int64_t waitNs = total.remainingNs(INT64_MAX);
    // The interval time-out runs only once bytes have started to come.
    if (lastByteNs >= 0)
      waitNs = std::min(waitNs, lastByteNs + std::int64_t(kReadIntervalMs) * 1'000'000 - sys::monoNowNs());
    if (waitNs <= 0) break;
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    timespec ts{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
    const int r = ::ppoll(p, 2, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (p[1].revents) return kAborted;  // Close: not a device error
    if (r == 0 || !p[0].revents) continue;
    // Whatever the port holds, up to the read-ahead buffer's size.
    const ssize_t k = ::read(fd_, ahead_.data(), ahead_.size());
    if (k > 0) {
      aheadPos_ = 0;
      aheadEnd_ = std::size_t(k);
      take();
    } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      return -1;  // EIO: the device went away (or the far end of a pty closed)
    }
  }
  return got;
}

int ComPort::WriteAll(const std::uint8_t* data, int n) {
  const auto total = sys::Deadline::afterMs(TotalTimeoutMs(baud_, std::uint32_t(n)));
  int sent = 0;
  while (sent < n) {
    const ssize_t k = ::write(fd_, data + sent, std::size_t(n - sent));
    if (k > 0) {
      sent += int(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN) return -1;
    const std::int64_t ns = total.remainingNs(INT64_MAX);
    if (ns <= 0) return -1;
    pollfd p[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    if (::ppoll(p, 2, &ts, nullptr) < 0 && errno != EINTR) return -1;
    if (p[1].revents) {
      // Close: drop what the driver still holds of the frame, so that the
      // next open does not start with the rest of this one on the line.
      ::tcflush(fd_, TCOFLUSH);
      return kAborted;
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  }
  return n;
}

void ComPort::RxThread() {
  std::uint8_t* buffer = nullptr;
  int count = 0;
  while (!stopping_) {
    int length = 0;
    buffer = consumer_.RxStateMachine(buffer, count, &length);
    if (buffer && length > 0) {
      count = ReadExact(buffer, length);
      lastRead_ = count;
      if (count == kAborted) break;  // the close, not a read error to report
      // A failing device fails again at once: pause so that the thread does
      // not spin until the restart it asked for closes the port.
      if (count < 0) PauseUnlessStopping(100);
    } else {
      if (rtsToggle_) SetRts(false);
      rxKick_.wait(kInfinite);
      if (rtsToggle_) SetRts(true);
      count = 0;
    }
  }
  consumer_.RxStopped();
}

void ComPort::TxThread() {
  int length = 0;
  while (!stopping_) {
    const std::uint8_t* frame = consumer_.TxStateMachine(&length);
    if (frame && length > 0) {
      const int written = WriteAll(frame, length);
      if (written == kAborted) break;  // the close, not a failed write
      if (written != length) length = -1;
    } else {
      length = 0;
      txKick_.wait(kInfinite);
    }
  }
  consumer_.TxStopped();
}

}  // namespace plat
