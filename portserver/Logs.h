// Line formats and files of the port server's logs: the message log, the
// text data log and the binary data log, all named after the server name.
// Threads: the formatting functions from any thread; a LogFile belongs to
// whoever holds the lock that guards it (the main thread or LogLock).
#pragma once

#include <cstdint>
#include <ctime>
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
// One binary data log record: direction, local time (eight 16-bit fields),
// length, then the packet; little-endian, no padding.
std::vector<std::uint8_t> BuildBinLogRecord(int direction, const std::uint8_t* bytes, std::uint32_t length,
                                            const LocalTime& t = LocalTime::Now());

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // Creates (or empties) the file in the current directory with `mode`
  // (less the umask; an old file keeps its own). A symbolic link, FIFO or
  // anything else but a regular file in its place is refused, never
  // followed or waited on.
  bool Create(const std::string& path, unsigned mode = plat::kOutputFileMode);
  // Opens the file to append to (emptied first when `empty`), with `mode`
  // and refusals as Create. Lines of other writers are kept.
  bool OpenAppending(const std::string& path, bool empty, unsigned mode = plat::kOutputFileMode);
  bool IsOpen() const { return fd_ >= 0; }
  bool Write(const void* data, std::size_t length);
  // A data log's record (a packet record, a line with its line feed),
  // written whole or not at all: the file never ends in part of one. Answers
  // the message line to write, if any: when writing first fails (naming the
  // file and the reason) and when it works again (with the records left
  // out), so a full disk is reported once rather than per record.
  std::string WriteRecord(const void* data, std::size_t length);
  bool Close();

 private:
  int fd_ = -1;
  std::string path_;
  bool failing_ = false;
  std::uint64_t leftOut_ = 0;
};
