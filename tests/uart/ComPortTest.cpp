// The COM port driver on pseudo-terminals: the name mapping, open results,
// exclusive use, line settings, both threads' I/O, time-outs and close.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>

#include "ComPort.h"
#include "Deadline.h"
#include "Pty.h"
#include "UartTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Reads `chunk` bytes at a time and writes queued frames; records all.
class Recorder : public plat::ComPortConsumer {
 public:
  explicit Recorder(int chunk = 1) : chunk_(chunk) {}

  std::uint8_t* RxStateMachine(std::uint8_t* buffer, int count, int* length) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++rxCalls_;
      if (buffer || count < 0) counts_.push_back(count);
      if (buffer && count > 0) data_.insert(data_.end(), buffer, buffer + count);
    }
    cv_.notify_all();
    *length = chunk_;
    return buf_;
  }
  const std::uint8_t* TxStateMachine(int* length) override {
    std::lock_guard<std::mutex> g(lock_);
    if (*length != 0) written_.push_back(*length);
    if (frames_.empty()) {
      *length = 0;
      return nullptr;
    }
    current_ = std::move(frames_.front());
    frames_.pop_front();
    ++handed_;
    cv_.notify_all();
    *length = int(current_.size());
    return current_.data();
  }
  void RxStopped() override { Mark(rxStopped_); }
  void TxStopped() override { Mark(txStopped_); }

  void Send(const Bytes& f) {
    std::lock_guard<std::mutex> g(lock_);
    frames_.push_back(f);
  }
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, pred);
  }
  Bytes data_;
  std::vector<int> counts_, written_;
  int rxCalls_ = 0, handed_ = 0;
  bool rxStopped_ = false, txStopped_ = false;
  std::mutex lock_;

 private:
  void Mark(bool& flag) {
    {
      std::lock_guard<std::mutex> g(lock_);
      flag = true;
    }
    cv_.notify_all();
  }
  int chunk_;
  std::uint8_t buf_[4096];
  std::deque<Bytes> frames_;
  Bytes current_;
  std::condition_variable cv_;
};

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::PtyPair::Create(pty));
    ASSERT_TRUE(pty.LinkAs(dir.path(), 3));
  }
  TempComDir dir;
  plat::PtyPair pty;
};

TEST_F(ComPortTest, NamesFollowTheComDirectory) {
  EXPECT_EQ(plat::ComPortPath(7), dir.path() + "/COM7");
  EXPECT_EQ(plat::ComPortDir(), dir.path());
  unsetenv("QUAYHOLD_COM_DIR");
  const std::string dev = plat::ComPortPath(7);
  EXPECT_TRUE(dev == "/dev/COM7" || dev == "/dev/ttyS6") << dev;
  EXPECT_EQ(plat::ComPort::TotalTimeoutMs(115200, 1), 2001u);
  EXPECT_EQ(plat::ComPort::TotalTimeoutMs(9600, 10), 2020u);
  EXPECT_EQ(plat::ComPort::TotalTimeoutMs(1200, 1), 2009u);
}

// Each failure leaves nothing open and says which device and the system's
// reason.
TEST_F(ComPortTest, OpenFailuresLeaveNothingOpenAndSayWhy) {
  { std::ofstream(dir.path() + "/COM9") << "not a tty"; }
  const std::string d = dir.path();
  struct Row {
    const char* legend;
    unsigned port;
    std::uint32_t baud;
    int expect;
    std::string failure;
  };
  std::vector<Row> rows = {
      {"no such port", 4, 115200, 4, d + "/COM4: No such file or directory"},
      {"port 0", 0, 115200, 4, "COM0: no such port number"},
      {"port 256", 256, 115200, 4, "COM256: no such port number"},
      {"baud 0", 3, 0, 4, d + "/COM3: baud rate 0"},
      {"not a tty", 9, 115200, 4, d + "/COM9: Inappropriate ioctl for device (no serial port)"},
      {"the pty", 3, 115200, 0, ""},
  };
  // The superuser opens a node whatever its mode.
  if (geteuid() != 0) {
    const std::string locked = d + "/locked";
    { std::ofstream(locked) << ""; }
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(symlink(locked.c_str(), (d + "/COM8").c_str()), 0);
    rows.push_back({"no permission", 8, 115200, 4, d + "/COM8: Permission denied"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legend);
    Recorder rec;
    plat::ComPort port(rec);
    EXPECT_EQ(port.Open(row.port, row.baud, nullptr), row.expect);
    EXPECT_EQ(port.IsOpen(), row.expect == 0);
    EXPECT_EQ(port.OpenFailure(), row.failure);
  }
}

TEST_F(ComPortTest, SecondOpenerGetsBusyUntilTheFirstCloses) {
  Recorder a, b;
  plat::ComPort first(a), second(b);
  ASSERT_EQ(first.Open(3, 115200, nullptr), plat::ComPort::kOpened);
  EXPECT_EQ(second.Open(3, 115200, nullptr), plat::ComPort::kBusy);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.OpenFailure(), dir.path() + "/COM3: Device or resource busy");
  first.Close();
  EXPECT_EQ(second.Open(3, 115200, nullptr), plat::ComPort::kOpened);
}

TEST_F(ComPortTest, LineSettingsReachTheTty) {
  struct Row {
    const char* legend;
    std::uint32_t baud;
    std::optional<plat::ComPortOptions> options;
    unsigned stopBits;
    bool check, hardwareFlow;
  };
  const std::vector<Row> rows = {
      {"defaults", 115200, std::nullopt, 1, false, false},
      {"even, two stop bits, CTS", 9600, plat::ComPortOptions{2, 2, true, 0}, 2, true, true},
      {"odd", 19200, plat::ComPortOptions{1, 1, false, 2}, 1, true, false},
      {"mark, RTS low", 57600, plat::ComPortOptions{3, 0, false, 3}, 1, true, false},
      {"a rate without a constant", 250000, std::nullopt, 1, false, false},
  };
  for (const Row& row : rows) {
    Recorder rec;
    plat::ComPort port(rec);
    ASSERT_EQ(port.Open(3, row.baud, row.options ? &*row.options : nullptr), 0) << row.legend;
    plat::TtyLine line;
    ASSERT_TRUE(pty.SlaveLine(line)) << row.legend;
    EXPECT_EQ(line.Baud, row.baud) << row.legend;
    // A pseudo-terminal forces 8 bits without parity whatever it is told,
    // so the parity mode itself cannot be read back here; the input parity
    // check (ParityCheck) shows that the option reached the tty.
    EXPECT_EQ(line.Parity, 0u) << row.legend;
    EXPECT_EQ(line.StopBits, row.stopBits) << row.legend;
    EXPECT_EQ(line.ParityCheck, row.check) << row.legend;
    EXPECT_EQ(line.HardwareFlow, row.hardwareFlow) << row.legend;
    EXPECT_FALSE(line.SoftwareFlow) << row.legend;
    EXPECT_TRUE(line.Raw) << row.legend;
    // A pseudo-terminal has no modem lines: the helpers say so, and the
    // open above did not fail over it.
    EXPECT_FALSE(port.SetRts(true)) << row.legend;
  }
}

TEST_F(ComPortTest, BytesFlowBothWays) {
  Recorder rec(4);
  plat::ComPort port(rec);
  ASSERT_EQ(port.Open(3, 115200, nullptr), 0);
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(pty.Write(in.data(), in.size()), 8);
  ASSERT_TRUE(rec.Wait([&] { return rec.data_.size() >= 8; }));
  EXPECT_EQ(Hex(rec.data_), Hex(in));
  EXPECT_EQ(rec.counts_, (std::vector<int>{4, 4})) << "each read has exactly what was asked for";

  const Bytes out = {0x10, 0x00, 0x01, 0xC8, 0xC8};
  rec.Send(out);
  port.KickTx();
  Bytes got(out.size());
  std::size_t n = 0;
  while (n < got.size()) {
    const int k = pty.Read(got.data() + n, got.size() - n, 10000);
    ASSERT_GT(k, 0);
    n += std::size_t(k);
  }
  EXPECT_EQ(Hex(got), Hex(out));
  ASSERT_TRUE(rec.Wait([&] { return !rec.written_.empty(); }));
  EXPECT_EQ(rec.written_[0], 5) << "the next call learns the written length";
}

TEST_F(ComPortTest, ReadTimeOutEndsWithWhatCame) {
  Recorder rec(3);
  plat::ComPort port(rec);
  ASSERT_EQ(port.Open(3, 115200, nullptr), 0);
  const std::uint8_t one = 0x42;
  pty.Write(&one, 1);
  // The read of 3 ends after the interval time-out with the 1 byte that came.
  ASSERT_TRUE(rec.Wait([&] { return !rec.counts_.empty(); }));
  EXPECT_EQ(rec.counts_[0], 1);
}

TEST_F(ComPortTest, CloseWakesAndJoinsBothThreads) {
  Recorder rec(100);
  plat::ComPort port(rec);
  port.Close();  // nothing open: nothing happens
  ASSERT_EQ(port.Open(3, 9600, nullptr), 0);
  // Once the state machine has asked for 100 bytes the read is under way
  // (nothing between the two looks at the close), with no data coming.
  ASSERT_TRUE(rec.Wait([&] { return rec.rxCalls_ > 0; }));
  port.Close();
  EXPECT_TRUE(rec.rxStopped_);
  EXPECT_TRUE(rec.txStopped_);
  EXPECT_EQ(port.LastReadResult(), plat::ComPort::kAborted) << "the read ended as aborted, not timed out or failed";
  EXPECT_TRUE(rec.counts_.empty()) << "the aborted read is not handed on as a read error";
  EXPECT_FALSE(port.IsOpen());
  port.Close();
}

TEST_F(ComPortTest, CloseCutsShortAWriteTheFarEndDoesNotRead) {
  Recorder rec;
  plat::ComPort port(rec);
  // At 1,200 baud the write time-out of this frame is about 40 minutes, and
  // a pseudo-terminal holds far less than the frame: unless Close breaks in,
  // the write stays blocked for all of that.
  const Bytes frame(256 * 1024, 0x5A);
  ASSERT_GT(plat::ComPort::TotalTimeoutMs(1200, std::uint32_t(frame.size())), 2'000'000u);
  ASSERT_EQ(port.Open(3, 1200, nullptr), 0);
  rec.Send(frame);
  port.KickTx();
  ASSERT_TRUE(rec.Wait([&] { return rec.handed_ == 1; }));
  auto closed = std::async(std::launch::async, [&] { port.Close(); });
  const bool inTime = closed.wait_for(qhtest::kWaitLimit) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "Close waited for the blocked write";
  // On failure, let the write finish so that the test ends.
  std::vector<std::uint8_t> sink(65536);
  while (closed.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    pty.Read(sink.data(), sink.size(), 100);
  closed.get();
  EXPECT_TRUE(rec.txStopped_);
  EXPECT_TRUE(rec.written_.empty()) << "the cut write is not reported as a failed one";
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(ComPortTest, HangUpIsAReadError) {
  Recorder rec(1);
  plat::ComPort port(rec);
  ASSERT_EQ(port.Open(3, 115200, nullptr), 0);
  pty.Close();  // the far end goes away
  ASSERT_TRUE(rec.Wait([&] { return !rec.counts_.empty(); }));
  EXPECT_EQ(rec.counts_[0], -1);
}

}  // namespace
