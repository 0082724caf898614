// The system calls of the scaling bench, kept in one place: the peers'
// Unix-socket mesh (stream sockets in the abstract namespace, so no file is
// left behind), waiting on several descriptors, the control lines on
// standard input; the bench's CPU count and its interruptible pauses.
// Threads: any; LineReader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace scaleio {

// A listening socket named `name` in the abstract namespace; -1 on failure.
int listenAt(const std::string& name);
int connectTo(const std::string& name);
int acceptOne(int listenFd);
bool writeAll(int fd, const void* p, std::size_t n);
// Bytes read (blocking until some are there), 0 at the end, -1 on error.
long readSome(int fd, void* p, std::size_t n);
void closeFd(int fd);

// Blocks until one of `fds` can be read (or has ended); sets `ready[i]` for
// each such one. False on failure.
bool waitReadable(const std::vector<int>& fds, std::vector<bool>& ready);

// Complete lines from a descriptor; a partial one is kept for the next read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One read; appends the lines it completed. False at the end of input.
  bool Pump(std::vector<std::string>& lines);

 private:
  int fd_;
  std::string partial_;
};

// The CPUs this process may run on (what taskset left it).
unsigned usableCpus();

// SIGINT and SIGTERM, from then on, only mark the process interrupted.
void catchInterrupts();
// Sleeps; false (at once) when interrupted.
bool pauseUnlessInterrupted(double seconds);

}  // namespace scaleio
