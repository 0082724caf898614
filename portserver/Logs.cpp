// Threads: see Logs.h.
#include "Logs.h"

#include <chrono>
#include <cstring>

#include "Files.h"

LocalTime LocalTime::Now() {
  // Seconds and milliseconds come from the same clock reading, so they always agree with each
  // other.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taking the remainder of milliseconds since the epoch gives 0 to 999 for any time after the
  // epoch.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // One conversion a second per thread: a flood of lines asks often.
  thread_local std::time_t lastSeconds = -1;
  thread_local std::tm tm{};
  // The tm is cached per thread and converted only when the second changes, so lines within one
  // second share one localtime_r call.
  if (seconds != lastSeconds) {
    localtime_r(&seconds, &tm);
    lastSeconds = seconds;
  }
  return LocalTime{static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
                   static_cast<std::uint16_t>(tm.tm_wday),        static_cast<std::uint16_t>(tm.tm_mday),
                   static_cast<std::uint16_t>(tm.tm_hour),        static_cast<std::uint16_t>(tm.tm_min),
                   static_cast<std::uint16_t>(tm.tm_sec),         static_cast<std::uint16_t>(ms)};
}

namespace {
// "hh:mm:ss:mmm " (each field as printf's %02u / %03u would write it).
std::string stamp(const LocalTime& t) {
  std::string s;
  // The field is padded with zeros to `width` but never cut: 7 with width 3 gives "007", and 1234
  // stays "1234".
  const auto field = [&s](unsigned v, unsigned width) {
    const std::string digits = std::to_string(v);
    if (digits.size() < width) s.append(width - digits.size(), '0');
    s += digits;
  };
  field(t.Hour, 2);
  s += ':';
  field(t.Minute, 2);
  s += ':';
  field(t.Second, 2);
  s += ':';
  field(t.Millisecond, 3);
  s += ' ';
  return s;
}
}  // namespace

std::string FormatMessageLine(const std::string& text, const LocalTime& t) { return stamp(t) + text; }

std::string FormatDataLine(int direction, const std::uint8_t* bytes, std::uint32_t length, const LocalTime& t) {
  static const char hex[] = "0123456789ABCDEF";
  // Only direction 1 is written as RX; any other value is written as TX.
  std::string line = stamp(t) + (direction == 1 ? "RX: " : "TX: ");
  // Each byte takes three characters: two hex digits and a dot, so 0xAB becomes "AB.".
  line.reserve(line.size() + 3 * length);
  for (std::uint32_t i = 0; i < length; ++i) {
    line += hex[bytes[i] >> 4];
    line += hex[bytes[i] & 15];
    line += '.';
  }
  return line;
}

void AppendBinLogRecord(std::vector<std::uint8_t>& out, int direction, const std::uint8_t* bytes,
                        std::uint32_t length, const LocalTime& t) {
  const std::size_t at = out.size();
  // The header is 24 bytes: 4 for the direction, 8 fields of 2 bytes, and 4 for the length.
  out.resize(at + 24 + length);
  std::uint8_t* r = out.data() + at;
  // Least significant byte first, whatever the host's byte order.
  auto put32 = [&r](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *r++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put16 = [&r](std::uint16_t v) {
    *r++ = static_cast<std::uint8_t>(v);
    *r++ = static_cast<std::uint8_t>(v >> 8);
  };
  put32(static_cast<std::uint32_t>(direction));
  for (std::uint16_t f : {t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Millisecond}) put16(f);
  put32(length);
  // With length 0 the copy is skipped, so `bytes` is not touched.
  if (length > 0) std::memcpy(r, bytes, length);
}

bool LogFile::Create(const std::string& path, unsigned mode) {
  Close();
  // Passing true empties the file. Close before it resets the failure state, so a new file starts
  // in Writing.
  fd_ = plat::appendFileNoFollow(path, mode, true);
  path_ = path;
  return fd_ >= 0;
}

bool LogFile::OpenAppending(const std::string& path, bool empty, unsigned mode) {
  Close();
  fd_ = plat::appendFileNoFollow(path, mode, empty);
  path_ = path;
  return fd_ >= 0;
}

std::string LogFile::WriteRecords(const void* data, std::size_t length, std::uint64_t records, When now) {
  const int error = plat::writeWholeRecord(fd_, data, length);
  // One failed write counts all of `records` as left out.
  return error != 0 ? Refused(error, records) : Written(now);
}

std::vector<std::string> LogFile::WriteEach(const void* data, std::span<const std::size_t> sizes, When now) {
  std::vector<std::string> notes;
  std::size_t total = 0;
  for (const std::size_t n : sizes) total += n;
  const int error = plat::writeWholeRecord(fd_, data, total);
  // When the joint write works there is no split to do. A lone record that failed has nothing to
  // split, so it counts once.
  if (error == 0 || sizes.size() == 1) {
    std::string note = error == 0 ? Written(now) : Refused(error, 1);
    if (!note.empty()) notes.push_back(std::move(note));
    return notes;
  }
  // Near a limit some may fit that did not fit together: what separate
  // writes would have left, and the count of each one left out.
  if (!now) now = Clock::now();
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (const std::size_t n : sizes) {
    if (std::string note = WriteRecord(p, n, now); !note.empty()) notes.push_back(std::move(note));
    p += n;
  }
  return notes;
}

std::string LogFile::Refused(int error, std::uint64_t records) {
  leftOut_ += records;
  // Only a failure from Writing produces a line. From Holding, a failure returns to Failing
  // silently, and leftOut_ keeps counting from the same fault.
  const bool first = state_ == State::Writing;
  // A failure before "works again" was said is the same fault going on.
  state_ = State::Failing;
  if (!first) return {};
  return "Failed to write file:" + path_ + ": " + std::strerror(error) +
         "; its records are left out until writing works again";
}

std::string LogFile::Written(When now) {
  // In the steady state no clock is read, and no line is produced.
  if (state_ == State::Writing) return {};
  const Clock::time_point t = now ? *now : Clock::now();
  if (state_ == State::Failing) {
    state_ = State::Holding;
    // The settle time starts at the first write that works. Later good writes in Holding leave
    // heldSince_ unchanged, so one failure within kSettle restarts the wait.
    heldSince_ = t;
  }
  return Poll(t);
}

std::string LogFile::Poll(Clock::time_point now) {
  // Only Holding can end by time; the line comes once a full kSettle has passed since writing
  // worked again.
  if (state_ != State::Holding || now - heldSince_ < kSettle) return {};
  return Finish();
}

std::string LogFile::Finish() {
  const std::string leftOut =
      std::to_string(leftOut_) + (leftOut_ == 1 ? " record was" : " records were") + " left out";
  std::string note;
  // From Writing the note stays empty, so Finish says nothing when nothing is owed.
  if (state_ == State::Holding) note = "Writing file:" + path_ + " works again; " + leftOut;
  else if (state_ == State::Failing) note = "File:" + path_ + " closes while writing it fails; " + leftOut;
  state_ = State::Writing;
  leftOut_ = 0;
  return note;
}

bool LogFile::Close() {
  const bool ok = plat::closeFile(fd_);
  fd_ = -1;
  // The state is reset whatever the close returns, so a closed file owes no line.
  state_ = State::Writing;
  leftOut_ = 0;
  return ok;
}
