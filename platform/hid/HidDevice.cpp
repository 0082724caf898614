// Threads: see HidDevice.h. The state the threads use is shared with them
// and lives until the last of them lets go of it.
#include "HidDevice.h"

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

namespace plat {

namespace {

constexpr std::uint32_t kReportsPerRead = 10;
constexpr int kFailurePauseMs = 2000;
constexpr auto kJoinLimit = std::chrono::seconds(10);

std::atomic<std::size_t> gReportsAlive{0};

}  // namespace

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
  HidDataCallback callback;
  std::uintptr_t user = 0;
  HidEvent readerStop{true}, writerStop{true}, writeKick{false};

  std::mutex lock;  // both queues
  std::deque<Record> input;
  std::deque<std::unique_ptr<HidReport>> output;

  std::mutex doneLock;
  std::condition_variable doneCv;
  bool readerDone = false, writerDone = false;

  void MarkDone(bool& flag) {
    std::lock_guard<std::mutex> g(doneLock);
    flag = true;
    doneCv.notify_all();
  }
};

// One input report into `report` (the input report length), id byte first
// and zero-padded: its length, or a negative errno as HidReadReport gives.
long ReadOne(DeviceState& s, std::uint8_t* report) {
  const std::size_t len = s.caps.InputReportLength;
  // A device without ids sends bare data: it goes after a 0 id byte.
  const std::size_t skip = s.usesIds ? 0 : 1;
  const long n = HidReadReport(s.fd, report + skip, len - skip);
  if (n < 0) return n;
  if (n == 0 && s.usesIds) return -EPROTO;  // not even an id
  if (skip) report[0] = 0;
  std::memset(report + skip + n, 0, len - skip - std::size_t(n));
  return long(len);
}

void ReaderThread(std::shared_ptr<DeviceState> s) {
  // Stays at normal priority: a raised one needs privileges we do not ask
  // for, and the reader is woken by the kernel as soon as a report is in.
  const std::size_t len = s->caps.InputReportLength;
  if (len == 0) {  // a device that sends nothing
    s->readerStop.Wait(-1);
    s->MarkDone(s->readerDone);
    return;
  }
  for (;;) {
    const HidWake wake = HidWait(s->fd, false, s->readerStop);
    if (wake == HidWake::First) break;
    bool ok = wake == HidWake::Device;
    DeviceState::Record rec;
    if (ok) {
      rec.Bytes.resize(kReportsPerRead * len);
      std::size_t k = 0;
      for (; k < kReportsPerRead; ++k) {
        const long n = ReadOne(*s, rec.Bytes.data() + k * len);
        if (n == -EAGAIN) break;
        if (n < 0) {
          ok = k > 0;  // the reports before the failure still count
          break;
        }
      }
      rec.Bytes.resize(k * len);
    }
    if (ok && !rec.Bytes.empty()) {
      {
        std::lock_guard<std::mutex> g(s->lock);
        s->input.push_back(std::move(rec));
      }
      if (s->callback) s->callback(*s, s->user, kHidMoreData);
    } else if (!ok && s->readerStop.Wait(kFailurePauseMs)) {
      break;
    }
  }
  s->MarkDone(s->readerDone);
}

void WriterThread(std::shared_ptr<DeviceState> s) {
  for (;;) {
    std::unique_ptr<HidReport> r;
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
    // The report is this thread's now; leaving the loop in any way frees it.
    bool stop = false;
    for (;;) {
      const int w = HidWriteReport(s->fd, r->Data(), r->Length());
      if (w == 0) break;
      if (w == -EAGAIN) {
        if (HidWait(s->fd, true, s->writerStop) == HidWake::First) {
          stop = true;
          break;
        }
        continue;
      }
      stop = s->writerStop.Wait(kFailurePauseMs);  // the report is dropped
      break;
    }
    if (stop) break;
  }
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
            std::uintptr_t user, HidTraceHook trace) {
  out.reset();
  try {
    HidDevicePtr d(new HidDevice());
    d->trace = std::move(trace);
    d->state = std::make_shared<DeviceState>();
    DeviceState& s = *d->state;
    s.callback = std::move(callback);
    s.user = user;
    s.fd = HidDup(handle);
    if (s.fd < 0) return errno == EBADF ? kHidInvalidHandle : errno;
    std::vector<std::uint8_t> descriptor;
    if (HidGetReportDescriptor(s.fd, descriptor) != 0) return kHidNoDescriptor;
    HidReportLayout layout;
    if (!ParseReportDescriptor(descriptor.data(), descriptor.size(), layout)) return kHidBadDescriptor;
    s.caps.InputReportLength = layout.InputReportLength;
    s.caps.OutputReportLength = layout.OutputReportLength;
    s.caps.InputReportId = layout.InputReportId;
    s.caps.OutputReportId = layout.OutputReportId;
    s.usesIds = layout.UsesReportIds;
    s.caps.InputBufferCount = HidInputBuffers(s.fd, std::max<std::uint32_t>(inputBuffers, 2));
    if (!s.readerStop.Valid() || !s.writerStop.Valid() || !s.writeKick.Valid()) return EMFILE;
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
