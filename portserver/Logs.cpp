// Threads: see Logs.h.
#include "Logs.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

LocalTime LocalTime::Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  return LocalTime{static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
                   static_cast<std::uint16_t>(tm.tm_wday),        static_cast<std::uint16_t>(tm.tm_mday),
                   static_cast<std::uint16_t>(tm.tm_hour),        static_cast<std::uint16_t>(tm.tm_min),
                   static_cast<std::uint16_t>(tm.tm_sec),         static_cast<std::uint16_t>(tv.tv_usec / 1000)};
}

namespace {
std::string stamp(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:%03u ", t.Hour, t.Minute, t.Second, t.Millisecond);
  return buf;
}
}  // namespace

std::string FormatMessageLine(const std::string& text, const LocalTime& t) { return stamp(t) + text; }

std::string FormatDataLine(int direction, const std::uint8_t* bytes, std::uint32_t length, const LocalTime& t) {
  static const char hex[] = "0123456789ABCDEF";
  std::string line = stamp(t) + (direction == 1 ? "RX: " : "TX: ");
  line.reserve(line.size() + 3 * length);
  for (std::uint32_t i = 0; i < length; ++i) {
    line += hex[bytes[i] >> 4];
    line += hex[bytes[i] & 15];
    line += '.';
  }
  return line;
}

std::vector<std::uint8_t> BuildBinLogRecord(int direction, const std::uint8_t* bytes, std::uint32_t length,
                                            const LocalTime& t) {
  std::vector<std::uint8_t> r;
  r.reserve(24 + length);
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    r.push_back(static_cast<std::uint8_t>(v));
    r.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put32(static_cast<std::uint32_t>(direction));
  for (std::uint16_t f : {t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond}) put16(f);
  put32(length);
  r.insert(r.end(), bytes, bytes + length);
  return r;
}

bool LogFile::Create(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

bool LogFile::Write(const void* data, std::size_t length) {
  if (fd_ < 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd_, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool LogFile::WriteLine(const std::string& line) {
  std::string l = line;
  l += '\n';
  return Write(l.data(), l.size());
}

bool LogFile::Close() {
  if (fd_ < 0) return true;
  const bool ok = close(fd_) == 0;
  fd_ = -1;
  return ok;
}
