// Line formats and files of the port server's logs: the message log, the
// text data log and the binary data log, all named after the server name.
// Threads: the formatting functions from any thread; a LogFile belongs to
// whoever holds the lock that guards it (the main thread or LogLock).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Files.h"

struct LocalTime {
  std::uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Millisecond;
  static LocalTime Now();
};

// "hh:mm:ss:mmm text".
std::string FormatMessageLine(const std::string& text, const LocalTime& t = LocalTime::Now());
// "hh:mm:ss:mmm RX: 01.AB." — direction 1 towards a client, 0 towards the target.
std::string FormatDataLine(int direction, const std::uint8_t* bytes, std::uint32_t length,
                           const LocalTime& t = LocalTime::Now());
// Appends one binary data log record to `out`: direction, local time (eight
// 16-bit fields), length, then the packet; little-endian, no padding. A
// buffer kept for the purpose takes records without allocating.
void AppendBinLogRecord(std::vector<std::uint8_t>& out, int direction, const std::uint8_t* bytes,
                        std::uint32_t length, const LocalTime& t = LocalTime::Now());

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // Creates (or empties) the file in the current directory with `mode`
  // (less the umask; an old file keeps its own), to append to: each write
  // lands at the file's end with no seek. A symbolic link, FIFO or
  // anything else but a regular file in its place is refused, never
  // followed or waited on.
  bool Create(const std::string& path, unsigned mode = plat::kOutputFileMode);
  // Opens the file to append to (emptied first when `empty`), with `mode`
  // and refusals as Create. Lines of other writers are kept.
  bool OpenAppending(const std::string& path, bool empty, unsigned mode = plat::kOutputFileMode);
  bool IsOpen() const { return fd_ >= 0; }

  // Writing a log while its disk is full or its file at the size limit.
  // A record (a packet record, a line with its line feed; `records` lines
  // written as one piece) is written whole or not at all: the file never
  // ends in part of one. The answers are the message lines to write, if
  // any: one when writing first fails (naming the file and the reason), and
  // one when it works again (with the records left out) once writes have
  // held for kSettle without a failure, so a nearly full disk that takes
  // some records and not others gives one pair of lines, not a pair per
  // record.
  // `now`, the time of a write, is read only when the state changes (none
  // given: the clock's), which a write that works as the last one did never
  // does: a packet's write asks no clock of its own.
  using Clock = std::chrono::steady_clock;
  using When = std::optional<Clock::time_point>;
  static constexpr Clock::duration kSettle = std::chrono::seconds(1);
  std::string WriteRecord(const void* data, std::size_t length, When now = {}) {
    return WriteRecords(data, length, 1, now);
  }
  std::string WriteRecords(const void* data, std::size_t length, std::uint64_t records, When now = {});
  // Records that lie one after another in `data`, of `sizes`, with one
  // write. Where that write fails (the file cut back to where it began),
  // each is written on its own as WriteRecord writes it, so the file holds
  // every one that fits, as it would after writes of their own, and each
  // one left out counts. The answers are the lines to write, if any.
  std::vector<std::string> WriteEach(const void* data, std::span<const std::size_t> sizes, When now = {});
  // The "works again" line once writes have held for kSettle (a timer
  // asks, since no write may come).
  std::string Poll(Clock::time_point now = Clock::now());
  // Before the file closes: the line still owed, at once (works again, or
  // how many records a failure that lasted to the end left out).
  std::string Finish();
  bool Close();
  // The last write failed (and no later one worked).
  bool Failing() const { return state_ == State::Failing; }

 private:
  enum class State { Writing, Failing, Holding };  // Holding: works again, not yet said
  std::string Written(When now);
  std::string Refused(int error, std::uint64_t records);
  int fd_ = -1;
  std::string path_;
  State state_ = State::Writing;
  Clock::time_point heldSince_{};
  std::uint64_t leftOut_ = 0;
};
