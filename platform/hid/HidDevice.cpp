// Threads: see HidDevice.h. The state the threads use is shared with them
// and lives until the last of them lets go of it.
#include "HidDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "HidIo.h"
#include "HidReportDescriptor.h"
#include "Sys.h"

namespace plat {

namespace {

constexpr std::uint32_t kReportsPerRead = 10;
// Reads the reader makes of what a closed device left behind, at most.
constexpr std::uint32_t kDrainLimit = 4096;
constexpr auto kJoinLimit = std::chrono::seconds(10);
// Answers a device may leave unmatched (late ones, or a device that answers
// what nobody wrote) before the oldest goes: one write is in flight at a
// time, so a working device leaves none.
constexpr std::size_t kMaxAnswersHeld = 16;

std::atomic<int> gFailurePauseMs{2000};
std::atomic<int> gAnswerLimitMs{5000};
// Write numbers, one run for every device of the process: a late answer
// that a device left on its connection never matches a write of the next
// user of that connection.
std::atomic<std::uint32_t> gWriteNumber{0};
std::atomic<std::size_t> gReportsAlive{0};

}  // namespace

void HidSetFailurePauseMs(int ms) { gFailurePauseMs = ms; }
void HidSetAnswerLimitMs(int ms) { gAnswerLimitMs = ms; }

HidReport::HidReport(std::size_t length) : data_(new std::uint8_t[length]()), length_(std::uint32_t(length)) {
  ++gReportsAlive;
}

HidReport::~HidReport() { --gReportsAlive; }

std::size_t HidReportsAlive() { return gReportsAlive.load(); }

namespace {

class DeviceState : public HidInput {
 public:
  ~DeviceState() override { HidCloseFd(fd); }

  int Read(std::uint32_t length, std::uint8_t* buffer) override {
    if (length != caps.InputReportLength || length == 0) return kHidInvalidParameter;
    std::lock_guard<std::mutex> g(lock);
    if (input.empty()) return kHidNoMoreItems;
    Record& r = input.front();
    std::memcpy(buffer, r.Bytes.data() + r.Offset, length);
    r.Offset += length;
    if (r.Offset >= r.Bytes.size()) input.pop_front();
    return input.empty() ? kHidOk : kHidMoreData;
  }
  std::uint16_t InputReportLength() const override { return caps.InputReportLength; }

  struct Record {
    std::vector<std::uint8_t> Bytes;  // whole reports of the input report length
    std::size_t Offset = 0;           // bytes already taken
  };

  // Set before the threads start, then only read.
  int fd = -1;
  HidCaps caps;
  bool usesIds = false;
  std::uint16_t longestInput = 0;  // of every collection of the node
  HidWriteAnswering answering = HidWriteAnswering::None;  // how a write is known to be done
  HidDataCallback callback;
  HidWriteCallback written;
  std::uintptr_t user = 0;
  HidEvent readerStop{true}, writerStop{true}, writeKick{false}, answered{false};

  std::mutex lock;  // both queues and the write answers
  std::deque<Record> input;
  std::deque<std::unique_ptr<HidReport>> output;
  std::deque<HidWriteAnswer> answers;  // from the reader, in order; at most kMaxAnswersHeld
  bool readFailed = false;   // the reader met an I/O error: no answer is coming

  std::mutex doneLock;
  std::condition_variable doneCv;
  bool readerDone = false, writerDone = false;

  void MarkDone(bool& flag) {
    std::lock_guard<std::mutex> g(doneLock);
    flag = true;
    doneCv.notify_all();
  }
};

// Not an error: a report of another collection of the node.
constexpr long kNotOurs = -ENOMSG;

// One input report into `report` (the input report length), id byte first
// and zero-padded: its length, kNotOurs, -EMSGSIZE or -EPROTO for one of
// a wrong length (taken and dropped), or a negative errno as HidReadReport
// gives. `scratch` holds the longest report of the node.
long ReadOne(DeviceState& s, std::uint8_t* report, std::vector<std::uint8_t>& scratch,
             std::vector<HidWriteAnswer>& answers) {
  const std::size_t len = s.caps.InputReportLength;
  // A device without ids sends bare data: it goes after a 0 id byte.
  const std::size_t skip = s.usesIds ? 0 : 1;
  const long n = HidReadReport(s.fd, scratch.data() + skip, scratch.size() - skip, &answers);
  if (n < 0) return n;
  if (n == 0 && s.usesIds) return -EPROTO;  // not even an id
  if (s.usesIds && scratch[0] != s.caps.InputReportId) return kNotOurs;
  if (len == 0) return kNotOurs;  // the collection takes no input
  if (skip + std::size_t(n) > len) return -EMSGSIZE;
  if (skip) scratch[0] = 0;
  std::memcpy(report, scratch.data(), skip + std::size_t(n));
  std::memset(report + skip + n, 0, len - skip - std::size_t(n));
  return long(len);
}

void ReaderThread(std::shared_ptr<DeviceState> s) {
  // Stays at normal priority: a raised one needs privileges we do not ask
  // for, and the reader is woken by the kernel as soon as a report is in.
  const std::size_t len = s->caps.InputReportLength;
  // At least a numbered write answer's bytes, whatever the reports' size.
  std::vector<std::uint8_t> scratch(std::max<std::size_t>({len, s->longestInput, 7}) + 1);
  bool stopping = false;
  std::uint32_t drained = 0;
  for (;;) {
    if (!stopping) stopping = HidWait(s->fd, false, s->readerStop) == HidWake::First;
    // After the stop, what the device sent before it went is still read:
    // answers to frames and to writes must not be lost with the device.
    DeviceState::Record rec;
    rec.Bytes.resize(kReportsPerRead * len);
    std::vector<HidWriteAnswer> answers;
    std::size_t k = 0, bad = 0, reads = 0;
    int failure = 0;
    bool empty = false;
    for (; k < kReportsPerRead && reads < 4 * kReportsPerRead; ++reads) {
      const long n = ReadOne(*s, rec.Bytes.data() + k * len, scratch, answers);
      if (n == -EAGAIN) {
        empty = true;
        break;
      }
      // A simulated device that went with reports of ours unread says so
      // once, before what it sent earlier: that is still read, up to the end.
      if (n == kNotOurs || n == -ECONNRESET) continue;
      if (n == -EMSGSIZE || n == -EPROTO) {
        ++bad;
        continue;
      }
      if (n < 0) {
        failure = int(-n);
        break;
      }
      ++k;
    }
    rec.Bytes.resize(k * len);
    drained += std::uint32_t(reads);
    if (!answers.empty() || failure == EPIPE) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        for (const HidWriteAnswer& a : answers) {
          if (s->answers.size() == kMaxAnswersHeld) s->answers.pop_front();
          s->answers.push_back(a);
        }
        // Only a gone device answers no more; after another error an answer
        // may still come, and it must meet the write it belongs to.
        if (failure == EPIPE) s->readFailed = true;
      }
      s->answered.Set();
    }
    if (k) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        s->input.push_back(std::move(rec));
      }
      if (s->callback) s->callback(*s, s->user, kHidMoreData);
    }
    for (std::size_t i = 0; i < bad && s->callback; ++i) s->callback(*s, s->user, kHidInvalidData);
    if (stopping) {
      if (empty || failure || drained >= kDrainLimit) break;
      continue;
    }
    // Only a real I/O error pauses; a wrong report was dropped above.
    if (failure && !k && s->readerStop.Wait(gFailurePauseMs.load())) stopping = true;
  }
  s->MarkDone(s->readerDone);
}

// Waits for the device's answer to write `number`: 0 taken, EIO refused,
// EPIPE no answer can come, ETIMEDOUT none came in time; -1 the writer is
// stopped. A numbered answer to another write (one that came too late for
// its own) is thrown away; answers without numbers (an older device) are
// matched in order. The limit is the one the kernel gives a USB output
// report: an answer that never comes (a device that lost it, or stopped)
// fails the write like any other, instead of stopping the writer for good.
int AwaitAnswer(DeviceState& s, std::uint32_t number) {
  const int limitMs = gAnswerLimitMs.load();
  const auto deadline = sys::Deadline::afterMs(std::uint32_t(limitMs));
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s.lock);
      while (!s.answers.empty()) {
        const HidWriteAnswer a = s.answers.front();
        s.answers.pop_front();
        if (a.Numbered && a.Number != number) continue;
        return a.Taken ? 0 : EIO;
      }
      if (s.readFailed) return EPIPE;
    }
    if (deadline.passed()) return ETIMEDOUT;
    // Rounded up: a wait of 0 ms in the last millisecond would spin.
    const int left = int((deadline.remainingNs(std::int64_t(limitMs) * 1000000) + 999999) / 1000000);
    if (HidWait(-1, false, s.writerStop, &s.answered, left) == HidWake::First) return -1;
  }
}

// Whether an answer to write `number` is among those the reader queued.
bool AnswerTaken(DeviceState& s, std::uint32_t number) {
  std::lock_guard<std::mutex> g(s.lock);
  for (const HidWriteAnswer& a : s.answers)
    if (!a.Numbered || a.Number == number) return a.Taken;
  return false;
}

void WriterThread(std::shared_ptr<DeviceState> s) {
  // The report being written is this thread's until its write is over:
  // taken, or failed and dropped after the pause. A report is written once,
  // whatever happens to it; leaving the loop in any way frees it (its owner
  // hears every write's outcome through the write callback).
  std::unique_ptr<HidReport> r;
  std::uint32_t number = 0;  // of the last write; 0 while unnumbered
  bool awaiting = false;     // r was written and its answer is outstanding
  const auto report = [&](int status) {
    if (s->written) s->written(status);
  };
  for (;;) {
    if (!r) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->output.empty()) {
          r = std::move(s->output.front());
          s->output.pop_front();
        }
      }
      if (!r) {
        if (HidWait(-1, false, s->writerStop, &s->writeKick) == HidWake::First) break;
        continue;
      }
      if (s->answering == HidWriteAnswering::Numbered) {
        do number = gWriteNumber.fetch_add(1) + 1;
        while (number == 0);  // 0 means an unnumbered write
      }
    }
    const int w = HidWriteReport(s->fd, r->Data(), r->Length(),
                                 s->answering == HidWriteAnswering::Numbered ? number : 0);
    if (w == -EAGAIN) {  // not sent: the device's queue is full
      if (HidWait(s->fd, true, s->writerStop) == HidWake::First) break;
      continue;
    }
    int status = -w;
    if (w == 0 && s->answering != HidWriteAnswering::None) {
      awaiting = true;
      status = AwaitAnswer(*s, number);
      if (status < 0) break;
      awaiting = false;
    }
    r.reset();
    report(status);
    // A failed write costs a pause, and its report is dropped: written
    // again, it might reach the device twice (a command carried out twice).
    if (status != 0 && s->writerStop.Wait(gFailurePauseMs.load())) break;
  }
  // Stopped while waiting: the reader has ended and read what the device
  // sent, so an answer that came is known now.
  if (awaiting && AnswerTaken(*s, number)) report(0);
  s->MarkDone(s->writerDone);
}

}  // namespace

class HidDevice {
 public:
  std::shared_ptr<DeviceState> state;
  std::thread reader, writer;
  HidTraceHook trace;

  ~HidDevice() {
    if (!state) return;
    Stop(reader, state->readerStop, state->readerDone, "reader");
    Stop(writer, state->writerStop, state->writerDone, "writer");
    std::lock_guard<std::mutex> g(state->lock);
    state->input.clear();
    state->output.clear();
  }

 private:
  void Stop(std::thread& t, HidEvent& stop, bool& done, const char* name) {
    if (!t.joinable()) return;
    stop.Set();
    std::unique_lock<std::mutex> g(state->doneLock);
    if (state->doneCv.wait_for(g, kJoinLimit, [&] { return done; })) {
      g.unlock();
      t.join();
      return;
    }
    // It still runs (a data callback that blocks): it keeps the shared
    // state, and with it the descriptor and queues, until it ends.
    if (trace) trace(std::string("HidClose: the ") + name + " thread did not end within 10 s; left running\n");
    t.detach();
  }
};

int HidOpen(HidDevicePtr& out, int handle, std::uint32_t inputBuffers, HidDataCallback callback,
            std::uintptr_t user, HidTraceHook trace, std::uint16_t collection, HidWriteCallback written) {
  out.reset();
  try {
    HidDevicePtr d(new HidDevice());
    d->trace = std::move(trace);
    d->state = std::make_shared<DeviceState>();
    DeviceState& s = *d->state;
    s.callback = std::move(callback);
    s.written = std::move(written);
    s.user = user;
    s.fd = HidDup(handle);
    if (s.fd < 0) return errno == EBADF ? kHidInvalidHandle : errno;
    std::vector<std::uint8_t> descriptor;
    if (HidGetReportDescriptor(s.fd, descriptor, &s.answering) != 0) return kHidNoDescriptor;
    HidReportLayout layout;
    if (!ParseReportDescriptor(descriptor.data(), descriptor.size(), layout)) return kHidBadDescriptor;
    HidCollectionLayout c;
    if (collection < layout.Collections.size()) c = layout.Collections[collection];
    else if (collection != 0) return kHidInvalidParameter;
    s.caps.InputReportLength = c.InputReportLength;
    s.caps.OutputReportLength = c.OutputReportLength;
    s.caps.InputReportId = c.InputReportId;
    s.caps.OutputReportId = c.OutputReportId;
    s.usesIds = layout.UsesReportIds;
    s.longestInput = layout.LongestInputReport;
    s.caps.InputBufferCount = HidInputBuffers(s.fd, std::max<std::uint32_t>(inputBuffers, 2));
    if (!s.readerStop.Valid() || !s.writerStop.Valid() || !s.writeKick.Valid() || !s.answered.Valid())
      return EMFILE;
    try {
      d->reader = std::thread(ReaderThread, d->state);
      d->writer = std::thread(WriterThread, d->state);
    } catch (const std::system_error& e) {
      return e.code().value();  // d's destructor stops what started
    }
    out = std::move(d);
    return kHidOk;
  } catch (const std::bad_alloc&) {
    return kHidNoMemory;
  }
}

void HidDeviceDeleter::operator()(HidDevice* device) const { delete device; }

void HidClose(HidDevicePtr& device) { device.reset(); }

int HidGetCaps(const HidDevice* device, HidCaps* caps) {
  if (!device || !caps) return kHidInvalidHandle;
  *caps = device->state->caps;
  return kHidOk;
}

int HidFlush(HidDevice* device) {
  if (!device) return kHidInvalidHandle;
  DeviceState& s = *device->state;
  std::lock_guard<std::mutex> g(s.lock);
  HidDrainInput(s.fd);
  s.input.clear();
  s.output.clear();
  return kHidOk;
}

std::unique_ptr<HidReport> HidAllocReport(std::uint32_t length) {
  try {
    return std::make_unique<HidReport>(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int HidWrite(HidDevice* device, std::unique_ptr<HidReport> report) {
  if (!device || !report) return kHidInvalidHandle;
  DeviceState& s = *device->state;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.output.push_back(std::move(report));
  }
  s.writeKick.Set();
  return kHidOk;
}

int HidRead(HidDevice* device, std::uint32_t length, std::uint8_t* buffer) {
  if (!device) return kHidInvalidHandle;
  return device->state->Read(length, buffer);
}

}  // namespace plat
