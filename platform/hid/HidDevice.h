// One opened HID device: whole reports in and out through two threads with
// queues. The reader keeps a read going (up to 10 reports at once) and
// queues what arrives, then calls the user's data callback; the writer
// writes queued output reports one at a time. A report counts as written
// once the device has taken it; a write that fails (refused, or not
// answered within 5 s by a device that answers writes) pauses the writer
// for 2 s, and the report is dropped, never written again. The user hears
// of every write's outcome. A read that fails pauses the reader for 2 s;
// an input report of a wrong length is dropped (the user hears of it) and
// reading goes on at once.
//
// On our side every report begins with its report id byte (0 when the
// device declares none), whatever the device node gives, and each input
// report is padded to the input report length.
//
// Threads: HidOpen and HidClose on one thread (the user's; the HID
// transport's is the notification thread). HidWrite, HidFlush and
// HidGetCaps from any thread. The data callback runs on the reader thread,
// where the user reads with HidInput::Read; it must not call HidClose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

// Status codes of the layer (the system's numbers).
enum : int {
  kHidOk = 0,
  kHidInvalidHandle = 6,      // no device
  kHidNoMemory = 8,
  kHidNoDescriptor = 14,      // the report descriptor cannot be read
  kHidInvalidData = 13,       // data callback: an input report of a wrong length was dropped
  kHidInvalidParameter = 87,  // a read length that is not the input report length
  kHidMoreData = 234,         // a report was copied and more are queued
  kHidNoMoreItems = 259,      // no report queued
};
// HidOpen's answer for a report descriptor that cannot be parsed.
inline constexpr int kHidBadDescriptor = int(0xC0110001u);

struct HidCaps {
  std::uint16_t InputReportLength = 0;   // report id byte included
  std::uint16_t OutputReportLength = 0;  // report id byte included
  std::uint32_t InputBufferCount = 0;
  std::uint8_t InputReportId = 0;
  std::uint8_t OutputReportId = 0;
};

// One report for writing: allocate it at the output report length, fill
// it, hand it to HidWrite, which owns it from then on (so a report can be
// neither leaked nor freed twice, whatever happens to the device).
class HidReport {
 public:
  explicit HidReport(std::size_t length);
  ~HidReport();
  HidReport(const HidReport&) = delete;
  HidReport& operator=(const HidReport&) = delete;
  std::uint8_t* Data() { return data_.get(); }
  const std::uint8_t* Data() const { return data_.get(); }
  std::uint32_t Length() const { return length_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint32_t length_;
};
// Reports in existence (tests see that none is lost or left behind).
std::size_t HidReportsAlive();

// What the reader thread hands the data callback: the device's input side,
// alive as long as that thread runs.
class HidInput {
 public:
  virtual ~HidInput() = default;
  // Copies the next input report (exactly the input report length): 0 and
  // none is left, 234 and more are queued, 259 none queued, 87 for another
  // length (nothing taken).
  virtual int Read(std::uint32_t length, std::uint8_t* buffer) = 0;
  virtual std::uint16_t InputReportLength() const = 0;
};

// status 234: reports were queued; 13: a report of a wrong length (longer
// than the input report, or empty on a device with report ids) was dropped.
using HidDataCallback = std::function<void(HidInput& input, std::uintptr_t user, int status)>;
// On the writer thread once each report's write is over, in the order
// they were queued: 0 the device took it; else the errno-style reason it
// failed (EIO refused, ETIMEDOUT no answer in time), and the report was
// dropped.
using HidWriteCallback = std::function<void(int status)>;
// Receives each trace as one line, its line end included.
using HidTraceHook = std::function<void(const std::string& line)>;

class HidDevice;
// Freeing a device is closing it (HidClose).
struct HidDeviceDeleter {
  void operator()(HidDevice* device) const;
};
using HidDevicePtr = std::unique_ptr<HidDevice, HidDeviceDeleter>;

// handle: the open device node (it stays the caller's; the device keeps a
// duplicate of its own). collection: the top-level collection whose reports
// the device moves (HidDeviceInfo::Collection); reports of the node's other
// collections are passed over. 0, 8, 14, 87 (no such collection),
// kHidBadDescriptor or an errno value; on failure nothing stays built.
int HidOpen(HidDevicePtr& out, int handle, std::uint32_t inputBuffers, HidDataCallback callback,
            std::uintptr_t user, HidTraceHook trace = {}, std::uint16_t collection = 0,
            HidWriteCallback written = {});
// Stops both threads (waiting up to 10 s for each), drops both queues and
// frees the device. A thread that does not end in time is left with what
// it can still touch; only its owner's side is freed.
void HidClose(HidDevicePtr& device);
int HidGetCaps(const HidDevice* device, HidCaps* caps);
// The pause after a failed read or write (2,000 ms); tests shorten it.
void HidSetFailurePauseMs(int ms);
// How long a write waits for the device's answer (5,000 ms), read when the
// wait starts; tests shorten it.
void HidSetAnswerLimitMs(int ms);
// Empties the node's input buffer and both queues.
int HidFlush(HidDevice* device);
std::unique_ptr<HidReport> HidAllocReport(std::uint32_t length);
// Queues the report and wakes the writer: 0, or 6 without a device (the
// report is freed then).
int HidWrite(HidDevice* device, std::unique_ptr<HidReport> report);
// As HidInput::Read; 6 without a device.
int HidRead(HidDevice* device, std::uint32_t length, std::uint8_t* buffer);

}  // namespace plat
