// The one small interface under both USB driver libraries: a bus that
// reports devices arriving and leaving, opens them, keeps IN transfers
// under way and sends OUT transfers. Two implementations: the machine's USB
// through libusb-1.0, and a simulated bus reached over a Unix socket (named
// by QUAYHOLD_USB_SIM) for tests.
//
// Threads: Start and Stop on the library's owner thread; the other calls
// from any thread. Every callback (the Events, DataFn, DoneFn) runs on the
// bus's own event thread and may call back into the bus. Stop joins that
// thread: once it returns, no callback runs any more, so what the
// callbacks reach may be freed then and not before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbdrv {

struct PipeDesc {
  std::uint8_t Endpoint = 0;  // bit 7 set: IN
  std::uint8_t Type = 0;      // 2 bulk
  std::uint16_t MaxPacket = 0;
};

struct DeviceInfo {
  std::uint8_t Descriptor[18] = {};
  std::vector<PipeDesc> Pipes;  // of interface 0, in endpoint order
  std::string Path;
};

using DataFn = std::function<void(const std::uint8_t* bytes, std::uint32_t length)>;
using DoneFn = std::function<void(int status)>;

class Bus {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void Arrived(std::uint32_t id, const DeviceInfo& info) = 0;
    virtual void Removed(std::uint32_t id) = 0;
  };

  virtual ~Bus() = default;
  // Starts the event thread; the devices present are reported from it.
  // 0, or an errno value.
  virtual int Start(Events& events) = 0;
  virtual void Stop() = 0;
  // Looks for devices again (a device-change notification came).
  virtual void Rescan() {}
  virtual int Open(std::uint32_t id) = 0;
  // Cancels the device's transfers (their DoneFn run with ECANCELED) and
  // gives it up; harmless for a device that is not open.
  virtual void Close(std::uint32_t id) = 0;
  // A USB string descriptor into buffer; bytes written, or -errno.
  virtual int StringDescriptor(std::uint32_t id, std::uint8_t index, std::uint16_t language, std::uint8_t* buffer,
                               std::uint32_t size) = 0;
  // The manufacturer string's index, 0 when the device has none.
  virtual std::uint8_t ManufacturerIndex(std::uint32_t id) = 0;
  // Keeps `count` IN transfers of `size` bytes under way on the endpoint;
  // what the device sent as one transfer (up to its short or zero-length
  // packet, also across several of ours) goes to `data` at once, also when
  // it is empty.
  virtual int StartIn(std::uint32_t id, std::uint8_t endpoint, std::uint32_t count, std::uint32_t size, DataFn data) = 0;
  // Sends one OUT transfer; `done` runs once with 0 or an errno value. A
  // failure to submit answers the errno value here and `done` never runs.
  virtual int Write(std::uint32_t id, std::uint8_t endpoint, const std::uint8_t* bytes, std::uint32_t length,
                    DoneFn done) = 0;
};

// The simulated bus when QUAYHOLD_USB_SIM names its socket, else libusb.
std::unique_ptr<Bus> MakeBus();
std::unique_ptr<Bus> MakeSimBus(const std::string& socketPath);
std::unique_ptr<Bus> MakeLibusbBus();

}  // namespace usbdrv
