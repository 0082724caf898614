// Serial receive throughput: frames written as fast as a pseudo-terminal
// takes them, received once through the COM port driver and the Lumo receive
// state machine, and once by a bare reader of the same pseudo-terminal that
// only counts bytes (the floor). Prints frames/s for both and their ratio.
//
//   uart_bench [frames] [packet bytes] [rounds]
//
// Threads: main runs the receivers; one writer thread per measurement.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "LumoFrame.h"
#include "Pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lays count frames end to end in one vector. Payload byte b of frame i is (i + b) cut to 8 bits,
// so frames differ from each other; for example i=300, b=0 gives 44. The one FrameBuffer is
// rebuilt for every frame, so its bytes must be copied out before the next Build.
std::vector<std::uint8_t> frames(int count, int packet) {
  lumo::FrameBuffer f;
  std::vector<std::uint8_t> out;
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < packet; ++b) f.Packet()[b] = std::uint8_t(i + b);
    f.Build(std::uint32_t(packet), 0x10);
    out.insert(out.end(), f.Data(), f.Data() + f.Size());
  }
  return out;
}

// Counts the frames the receive state machine completes.
class Counter : public plat::ComPortConsumer {
 public:
  // Only a completed frame whose checksum is good is counted. The notify fires only on the frame
  // that makes the count equal target_ exactly, so frames after that do not notify again.
  std::uint8_t* RxStateMachine(std::uint8_t* buffer, int count, int* length) override {
    bool complete = false;
    std::uint8_t* next = rx_.Step(buffer, count, length, &complete);
    if (complete && rx_.ChecksumOk() && ++frames_ == target_) {
      // Notifying under the lock that Wait's predicate is checked under means the notify cannot
      // fall between that check and Wait going to sleep.
      std::lock_guard<std::mutex> g(lock_);
      cv_.notify_all();
    }
    return next;
  }
  // This consumer only receives, so it offers zero bytes to send.
  const std::uint8_t* TxStateMachine(int* length) override {
    *length = 0;
    return nullptr;
  }
  explicit Counter(long target) : target_(target) {}
  // Returns false after 60 s without the target count, which driverSeconds reports as lost frames.
  bool Wait() {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return frames_ >= target_; });
  }

 private:
  lumo::FrameReceiver rx_;
  std::mutex lock_;
  std::condition_variable cv_;
  // Atomic because the driver's receive path increments it while Wait's predicate reads it on
  // main.
  std::atomic<long> frames_{0};
  const long target_;
};

// Writes in chunks of at most 4096 bytes, so 10000 bytes go as 4096, 4096 and 1808. A failed write
// just stops, and the reader then waits out its own timeout.
void writeAll(plat::PtyPair& pty, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(4096, bytes.size() - at);
    if (pty.Write(bytes.data() + at, n) < 0) return;
    at += n;
  }
}

// main linked this pseudo-terminal as port 1 under the directory it put in QUAYHOLD_COM_DIR. The
// clock runs from just before the writer starts until the last good frame is counted. Any failure
// ends the process.
double driverSeconds(plat::PtyPair& pty, const std::vector<std::uint8_t>& bytes, int count) {
  Counter c(count);
  plat::ComPort port(c);
  if (port.Open(1, 115200, nullptr) != plat::ComPort::kOpened) {
    std::fprintf(stderr, "cannot open the pseudo-terminal as COM1\n");
    std::exit(1);
  }
  const auto t0 = Clock::now();
  std::thread w([&] { writeAll(pty, bytes); });
  const bool ok = c.Wait();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  w.join();
  port.Close();
  if (!ok) {
    std::fprintf(stderr, "frames were lost\n");
    std::exit(1);
  }
  return s;
}

// The floor: a nonblocking reader on the slave side that only counts bytes until it has all of
// them. If 10 s pass with no data, the loop ends and the time so far is returned.
double rawSeconds(plat::PtyPair& pty, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(pty.SlavePath().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  std::vector<std::uint8_t> buf(4096);
  const auto t0 = Clock::now();
  std::thread w([&] { writeAll(pty, bytes); });
  std::size_t got = 0;
  while (got < bytes.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t k = ::read(fd, buf.data(), buf.size());
    if (k > 0) got += std::size_t(k);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  w.join();
  ::close(fd);
  return s;
}

}  // namespace

// Arguments are read with atoi. The defaults are 20000 frames, 32-byte packets and 5 rounds.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int packet = argc > 2 ? std::atoi(argv[2]) : 32;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  char tmpl[] = "/tmp/qh-uart-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  setenv("QUAYHOLD_COM_DIR", dir.c_str(), 1);
  plat::PtyPair pty;
  if (!plat::PtyPair::Create(pty) || !pty.LinkAs(dir, 1)) return 1;
  const std::vector<std::uint8_t> bytes = frames(count, packet);
  std::vector<double> drv, raw;
  // Each round times the raw reader and then the driver on the same bytes, so any drift during the
  // run affects both alike.
  for (int r = 0; r < rounds; ++r) {
    raw.push_back(rawSeconds(pty, bytes));
    drv.push_back(driverSeconds(pty, bytes, count));
  }
  std::sort(drv.begin(), drv.end());
  std::sort(raw.begin(), raw.end());
  // Takes the median at index size/2: with 5 rounds that is the third fastest, and with an even
  // count it is the upper of the two middle values.
  const double d = drv[drv.size() / 2], b = raw[raw.size() / 2];
  // The line the bench scripts print before their figures, as this one is
  // run without one.
  std::printf("Build type: %s\n", QH_BUILD_TYPE);
  std::printf("serial receive, %d frames of %d-byte packets (%zu bytes), median of %d rounds\n", count, packet,
              bytes.size(), rounds);
  // Rates are count divided by the median seconds; 20000 frames in 0.5 s gives 40000 frames/s.
  std::printf("  raw pty reader:          %10.0f frames/s  %7.1f MB/s\n", count / b, bytes.size() / b / 1e6);
  std::printf("  COM driver + receiver:   %10.0f frames/s  %7.1f MB/s\n", count / d, bytes.size() / d / 1e6);
  // Raw time divided by driver time: 1.00 means the driver keeps up with the floor, and 0.50 means
  // it takes twice as long.
  std::printf("  driver / raw:            %10.2f\n", b / d);
  pty.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
