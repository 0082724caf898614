// The device side of the HID layer: one interface over two kinds of device
// node, told apart by the node itself.
//  - A Linux hidraw node (/dev/hidraw<n>): ids from HIDIOCGRAWINFO, the
//    version from the USB device in sysfs, the report descriptor from
//    HIDIOCGRDESC; one read() or write() is one report.
//  - A simulated device: a SOCK_SEQPACKET socket in the directory named by
//    QUAYHOLD_HID_DIR, served by a test program. Every datagram starts with
//    a type byte (see the Sim* constants); one report datagram is one report.
// hidraw has no share modes, so shared and exclusive opens are an advisory
// flock() among our own openers; the simulated device decides itself.
//
// Threads: any; the functions keep no state. A descriptor is used by one
// reading and one writing thread at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct HidAttributes {
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t Version = 0;
};

enum class HidShare : std::uint8_t { Shared = 0, Exclusive = 1 };

// The wire of the simulated device. Client to device: Open {share} (first
// datagram; answered by Opened {0 ok, 1 busy, 2 permission refused}), Query
// [{1}] (answered by Info: vendor, product, version as little-endian u16,
// then the report descriptor), Output {report id, data}. Device to client: Input {report as
// a hidraw node gives it}, Written {0 taken, else refused}: one for each
// Output, in order, once the device has taken the report or refused it (a
// USB device's handshake; a write to a hidraw node returns only then).
// Numbered writes, so that a late Written is never taken for a later
// write's: a Query with the byte 1 asks whether the device takes them; one
// that does answers NumberedInfo (Info's fields) in place of Info, and then
// takes NumberedOutput {number as little-endian u32, report id, data},
// answered by Written {0 taken, else refused; the number}. A device that
// does not (an older peer) answers Info and numbers nothing.
inline constexpr std::uint8_t kSimOpen = 'O', kSimOpened = 'A', kSimQuery = 'Q', kSimInfo = 'I',
                              kSimNumberedInfo = 'J', kSimOutput = 'W', kSimNumberedOutput = 'N',
                              kSimInput = 'R', kSimWritten = 'K';
// The Query byte that asks for numbered writes.
inline constexpr std::uint8_t kSimAskNumbered = 1;

// How a node tells that a write is done.
enum class HidWriteAnswering : std::uint8_t {
  None,      // a hidraw write returns once the device took the report
  InOrder,   // Written datagrams without numbers, one per write in order
  Numbered,  // Written datagrams that carry their write's number
};

// Where HID devices appear: $QUAYHOLD_HID_DIR (simulated devices named
// hid<anything>) when set, else /dev (hidraw<n>).
std::string HidDeviceDir();
std::string HidDeviceNamePrefix();

// Opens the node for reading and writing, non-blocking. 0, or an errno value
// (EBUSY: held by another opener in a mode that excludes this one; EACCES:
// the user may not open it).
int HidOpenPath(const std::string& path, HidShare share, int& fd);
// What the system tells of a node without opening it, for one the user may
// not open: its vendor and product ids (Version stays 0) and its report
// descriptor, from the folder HidSystemDir names: `uevent` (the line
// HID_ID=bus:vendor:product, in hexadecimal) and `report_descriptor`.
// 0 or an errno value.
int HidSystemInfo(const std::string& path, HidAttributes& ids, std::vector<std::uint8_t>& descriptor);
// hidraw: <sysfs>/class/hidraw/<name>/device; a simulated device (a
// socket): .<name>.device beside it, written by the simulator.
std::string HidSystemDir(const std::string& path);
// Tests: another root for sysfs; empty: /sys.
void HidSetSysfsRoot(std::string root);
// 0 or an errno value. Not to be called while another thread reads the
// descriptor (the simulated device answers in the input stream).
int HidGetAttributes(int fd, HidAttributes& out);
// `answering`, when given, learns how the node answers writes.
int HidGetReportDescriptor(int fd, std::vector<std::uint8_t>& out, HidWriteAnswering* answering = nullptr);
// How many input reports the node buffers when `wanted` are asked for.
std::uint32_t HidInputBuffers(int fd, std::uint32_t wanted);

// An answer to a write that a device sends among its input (the simulated
// device's Written datagram).
struct HidWriteAnswer {
  bool Taken = false;
  bool Numbered = false;     // Number is the write's (else answers come in order)
  std::uint32_t Number = 0;
};
// One input report as the device gives it (with its id byte only when the
// descriptor declares ids), without waiting: its length; -EAGAIN when none
// is there; -EMSGSIZE when it is longer than `size` (the report is taken);
// another -errno on failure (-EPIPE once the device is gone). Write answers
// read on the way are appended to `answers` (dropped without it).
long HidReadReport(int fd, std::uint8_t* buffer, std::size_t size, std::vector<HidWriteAnswer>* answers = nullptr);
// One output report, byte 0 its id (0 without ids): 0, -EAGAIN when the
// device cannot take it now, another -errno on failure. `number`, not 0,
// goes with the report to a node that answers Numbered (ignored by others).
int HidWriteReport(int fd, const std::uint8_t* report, std::size_t size, std::uint32_t number = 0);
// Drops every input report waiting on the node.
void HidDrainInput(int fd);

// A manual- or auto-reset event as a descriptor to wait on with a device.
class HidEvent {
 public:
  explicit HidEvent(bool manualReset);
  ~HidEvent();
  HidEvent(const HidEvent&) = delete;
  HidEvent& operator=(const HidEvent&) = delete;
  bool Valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  // True when set (an auto-reset event is then reset), waiting up to `ms`
  // (-1: no limit).
  bool Wait(int ms);
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool manual_;
};

enum class HidWake { First, Second, Device, Error, Timeout };
// Waits until one of the events is set (checked first, in order; an
// auto-reset event is reset by it) or, with fd >= 0, the node is readable
// (or writable), or `ms` have passed (-1: no limit). Device also when the
// node reports an error or hang-up, so that the next read or write tells
// what it is.
HidWake HidWait(int fd, bool forWrite, HidEvent& first, HidEvent* second = nullptr, int ms = -1);

// A second descriptor of the same open node (the lock goes with it); -1 on
// failure.
int HidDup(int fd);
void HidCloseFd(int fd);

}  // namespace plat
