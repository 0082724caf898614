// The machine's USB through libusb-1.0: hot-plug where libusb offers it
// (else a scan at start and on every device-change notification), the
// device and configuration descriptors, and bulk transfers submitted
// asynchronously and completed on the bus's event thread.
//
// Threads: see UsbBus.h. The event thread runs libusb's event handling and
// every completion; lock_ guards the device table. A device is closed only
// once none of its transfers is under way (libusb must not free a handle
// with transfers pending); Close from another thread waits for that, Close
// on the event thread leaves the last completion to finish it.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "UsbBus.h"

namespace usbdrv {
namespace {

// OUT transfers are filled with this timeout and finish with ETIMEDOUT through statusOf if the
// device does not take them in time. IN transfers are filled with 0, which libusb treats as no
// timeout.
constexpr unsigned kOutTimeoutMs = 5000;
// Joined IN data is handed over once it reaches this size, even if the last completion filled its
// buffer. For example, with 512-byte buffers, 65536 joined bytes (below the limit) keep joining,
// and the next completion makes 66048 and is delivered.
constexpr std::size_t kMaxJoined = 65541;  // the longest frame and then some: delivered even if not ended

// Maps libusb error codes to positive errno values, with anything unlisted becoming EIO.
// StringDescriptor negates the result, and the other callers return it as is.
int errnoOf(int libusbError) {
  switch (libusbError) {
    case LIBUSB_SUCCESS: return 0;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED: return ENOTSUP;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    default: return EIO;
  }
}

// Maps a transfer's completion status to the errno passed to a DoneFn. Only COMPLETED gives 0, and
// only then does Completed join IN data.
int statusOf(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_CANCELLED: return ECANCELED;
    case LIBUSB_TRANSFER_NO_DEVICE: return ENODEV;
    case LIBUSB_TRANSFER_STALL: return EPIPE;
    case LIBUSB_TRANSFER_TIMED_OUT: return ETIMEDOUT;
    case LIBUSB_TRANSFER_OVERFLOW: return EOVERFLOW;
    default: return EIO;
  }
}

class LibusbBus;

// One heap-allocated bulk transfer and the buffer libusb reads or fills. The libusb transfer's
// user_data points back here so OnTransfer can find Owner. It lives from NewTransfer until
// Completed frees it, or until Submit fails. IN transfers use Data and OUT transfers use Done.
struct Transfer {
  LibusbBus* Owner = nullptr;
  std::uint32_t Device = 0;
  libusb_transfer* Handle = nullptr;
  std::vector<std::uint8_t> Buffer;
  bool In = false;
  DataFn Data;
  DoneFn Done;
};

class LibusbBus : public Bus {
 public:
  ~LibusbBus() override { Stop(); }

  // Returns EIO only if libusb_init fails. A failed hotplug registration is not an error: it
  // switches to scanning, and rescan_ makes the event thread's first pass list what is present.
  int Start(Events& events) override {
    if (libusb_init(&ctx_) != 0) return EIO;
    events_ = &events;
    stop_ = false;
    hotplug_ = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (hotplug_) {
      // ENUMERATE reports the devices present at once, on this thread: the
      // callback only queues them for the event thread.
      const int r = libusb_hotplug_register_callback(
          ctx_, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &LibusbBus::OnHotplug, this, &hotplugHandle_);
      if (r != LIBUSB_SUCCESS) hotplug_ = false;
    }
    if (!hotplug_) rescan_ = true;
    thread_ = std::thread([this] { Loop(); });
    // Close compares against this id so that a call made from a completion, Arrive or Leave does
    // not wait on its own thread.
    eventThread_ = thread_.get_id();
    return 0;
  }

  // Does nothing when never started or already stopped. Open devices are closed while the event
  // thread still runs, so their cancelled transfers can complete and drain. Only then does the
  // loop stop and get joined, and the remaining device references are dropped before libusb_exit.
  void Stop() override {
    if (!ctx_) return;
    if (thread_.joinable()) {
      std::vector<std::uint32_t> open;
      {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, d] : devices_)
          if (d.Handle) open.push_back(id);
      }
      for (std::uint32_t id : open) Close(id);  // waits while the event thread still runs
      stop_ = true;
      if (hotplug_) libusb_hotplug_deregister_callback(ctx_, hotplugHandle_);
      // Wakes libusb_handle_events_timeout_completed so Loop sees stop_ without waiting out its
      // 200 ms.
      libusb_interrupt_event_handler(ctx_);
      thread_.join();
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // Each queued entry holds the reference OnHotplug took. The loop will not process these
      // entries any more, so the references are dropped here.
      for (auto& [dev, armed] : queued_) libusb_unref_device(dev);
      queued_.clear();
      for (auto& [id, d] : devices_) libusb_unref_device(d.Dev);
      devices_.clear();
      ids_.clear();
    }
    libusb_exit(ctx_);
    ctx_ = nullptr;
  }

  // Only meaningful without hotplug. Setting the flag and interrupting the event handler makes
  // Loop's next pass call Scan.
  void Rescan() override {
    if (hotplug_ || !ctx_) return;
    rescan_ = true;
    libusb_interrupt_event_handler(ctx_);
  }

  // Returns 0 at once if the device is already open, and refuses a device that has left. A failed
  // claim of interface 0 closes the new handle, so no half-open device stays in the table.
  int Open(std::uint32_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(id);
    if (d == devices_.end() || d->second.Gone) return ENODEV;
    if (d->second.Handle) return 0;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(d->second.Dev, &h);
    if (r != 0) return errnoOf(r);
    libusb_set_auto_detach_kernel_driver(h, 1);
    r = libusb_claim_interface(h, 0);
    if (r != 0) {
      libusb_close(h);
      return errnoOf(r);
    }
    d->second.Handle = h;
    return 0;
  }

  // Closing stops NewTransfer and stops Completed from resubmitting. Every transfer under way is
  // cancelled, and the completion that empties Transfers calls FinishClose. The wait ends when
  // FinishClose has cleared Handle or erased the entry. An unknown or unopened device is ignored.
  void Close(std::uint32_t id) override {
    std::unique_lock<std::mutex> g(lock_);
    auto d = devices_.find(id);
    if (d == devices_.end() || !d->second.Handle) return;
    d->second.Closing = true;
    for (Transfer* t : d->second.Transfers) libusb_cancel_transfer(t->Handle);
    if (d->second.Transfers.empty()) {
      FinishClose(id);
      return;
    }
    // Completions run on this thread, so waiting here would never end.
    if (std::this_thread::get_id() == eventThread_) return;
    drained_.wait(g, [&] {
      auto e = devices_.find(id);
      return e == devices_.end() || !e->second.Handle;
    });
  }

  // Returns the byte count or a negative errno. Language 0 with a nonzero index means the device's
  // first language is used, read from bytes 2 and 3 of string descriptor 0, little-endian. For
  // example, bytes 0x09,0x04 give 0x0409. If fewer than 4 bytes come back, the language stays 0.
  int StringDescriptor(std::uint32_t id, std::uint8_t index, std::uint16_t language, std::uint8_t* buffer,
                       std::uint32_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(id);
    if (d == devices_.end() || !d->second.Handle) return -ENODEV;
    libusb_device_handle* h = d->second.Handle;
    if (language == 0 && index != 0) {
      std::uint8_t langs[4] = {};
      if (libusb_get_string_descriptor(h, 0, 0, langs, sizeof langs) >= 4)
        language = static_cast<std::uint16_t>(langs[2] | (langs[3] << 8));
    }
    const int r = libusb_get_string_descriptor(h, index, language, buffer, static_cast<int>(size));
    return r < 0 ? -errnoOf(r) : r;
  }

  std::uint8_t ManufacturerIndex(std::uint32_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(id);
    // Byte 14 of the 18-byte USB device descriptor copied in Arrive is the manufacturer string
    // index. An unknown id gives 0.
    return d == devices_.end() ? 0 : d->second.Info.Descriptor[14];
  }

  // Submits count IN transfers of size bytes on the endpoint, all sharing one data callback, each
  // of them resubmitted on completion. Once one has gone, a later failure still returns 0. For
  // example, with count 4 and a failed third submit, the result is 0 with two transfers under way.
  int StartIn(std::uint32_t id, std::uint8_t endpoint, std::uint32_t count, std::uint32_t size, DataFn data) override {
    std::lock_guard<std::mutex> g(lock_);
    for (std::uint32_t i = 0; i < count; ++i) {
      Transfer* t = NewTransfer(id, endpoint, true, size, nullptr, 0, 0);
      if (!t) return i ? 0 : ENODEV;
      t->Data = data;
      if (const int e = Submit(t)) return i ? 0 : e;
    }
    return 0;
  }

  // The bytes are copied into the transfer, and done later gets the completion status on the event
  // thread. With a nonzero return, the transfer has been freed and done is never called. A length
  // of 0 sends a zero-length packet.
  int Write(std::uint32_t id, std::uint8_t endpoint, const std::uint8_t* bytes, std::uint32_t length,
            DoneFn done) override {
    std::lock_guard<std::mutex> g(lock_);
    Transfer* t = NewTransfer(id, endpoint, false, length, bytes, length, kOutTimeoutMs);
    if (!t) return ENODEV;
    t->Done = std::move(done);
    return Submit(t);
  }

 private:
  // Dev holds the reference taken in Arrive. Handle is set while the device is open. Closing lasts
  // from Close to FinishClose. A device that left while open stays here with Gone set until
  // FinishClose erases it.
  struct Device {
    libusb_device* Dev = nullptr;
    libusb_device_handle* Handle = nullptr;
    DeviceInfo Info;
    std::set<Transfer*> Transfers;
    std::map<std::uint8_t, std::vector<std::uint8_t>> Partial;  // IN transfer being joined, per endpoint
    bool Closing = false;
    bool Gone = false;
  };

  // Runs inside libusb, and during registration also on Start's thread. It only takes a reference
  // and queues the device with true for an arrival. Returning 0 keeps the callback registered.
  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
    auto* bus = static_cast<LibusbBus*>(self);
    std::lock_guard<std::mutex> g(bus->lock_);
    bus->queued_.emplace_back(libusb_ref_device(dev), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;
  }

  static void LIBUSB_CALL OnTransfer(libusb_transfer* handle) {
    auto* t = static_cast<Transfer*>(handle->user_data);
    t->Owner->Completed(t);
  }

  // lock_ held.
  Transfer* NewTransfer(std::uint32_t id, std::uint8_t endpoint, bool in, std::uint32_t size,
                        const std::uint8_t* bytes, std::uint32_t length, unsigned timeoutMs) {
    auto d = devices_.find(id);
    if (d == devices_.end() || !d->second.Handle || d->second.Closing) return nullptr;
    auto* t = new Transfer;
    t->Owner = this;
    t->Device = id;
    t->In = in;
    // At least one byte, so data() is a valid pointer even for a zero-length write. The length
    // libusb gets is size for IN and length for OUT.
    t->Buffer.resize(std::max<std::uint32_t>(size, 1));
    if (length) std::memcpy(t->Buffer.data(), bytes, length);
    t->Handle = libusb_alloc_transfer(0);
    if (!t->Handle) {
      delete t;
      return nullptr;
    }
    libusb_fill_bulk_transfer(t->Handle, d->second.Handle, endpoint, t->Buffer.data(), static_cast<int>(in ? size : length),
                              &LibusbBus::OnTransfer, t, timeoutMs);
    return t;
  }

  // lock_ held. 0, or the error after freeing the transfer.
  int Submit(Transfer* t) {
    // Only a transfer libusb accepted enters Transfers, so Close cancels, and waits for, only
    // transfers that will complete.
    const int r = libusb_submit_transfer(t->Handle);
    if (r != 0) {
      libusb_free_transfer(t->Handle);
      delete t;
      return errnoOf(r);
    }
    devices_[t->Device].Transfers.insert(t);
    return 0;
  }

  // Event thread.
  void Completed(Transfer* t) {
    // A successful IN transfer is joined and resubmitted with the same buffer. A failed or
    // cancelled IN transfer delivers nothing and is freed, while an OUT transfer reports its
    // status to Done. The last transfer to finish on a closing device completes the close.
    const int status = statusOf(t->Handle->status);
    if (t->In && status == 0) {
      // A device ends its transfer with a short (or zero-length) packet: a
      // completion that filled the buffer is continued by the next one, and
      // the whole transfer is delivered at once.
      const auto n = static_cast<std::uint32_t>(t->Handle->actual_length);
      std::vector<std::uint8_t> whole;
      bool complete = true;
      {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::uint8_t>& partial = devices_[t->Device].Partial[t->Handle->endpoint];
        partial.insert(partial.end(), t->Buffer.begin(), t->Buffer.begin() + n);
        // For example, with a 512-byte buffer, n of 512 waits for more data, and a following n of
        // 100 delivers all 612 bytes.
        if (n == t->Buffer.size() && partial.size() < kMaxJoined) complete = false;
        else whole.swap(partial);
      }
      // Called without lock_, so the callback may call back into the bus.
      if (complete) t->Data(whole.data(), static_cast<std::uint32_t>(whole.size()));
      std::lock_guard<std::mutex> g(lock_);
      auto d = devices_.find(t->Device);
      // The Closing check keeps a transfer that Close already cancelled from being submitted again
      // uncancelled. Any refusal falls through to freeing the transfer.
      if (d != devices_.end() && d->second.Handle && !d->second.Closing && libusb_submit_transfer(t->Handle) == 0)
        return;  // stays under way
    } else if (!t->In && t->Done) {
      t->Done(status);
    }
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(t->Device);
    libusb_free_transfer(t->Handle);
    if (d != devices_.end()) {
      d->second.Transfers.erase(t);
      if (d->second.Closing && d->second.Transfers.empty()) FinishClose(t->Device);
    }
    delete t;
  }

  // lock_ held; no transfer of the device under way.
  void FinishClose(std::uint32_t id) {
    auto d = devices_.find(id);
    libusb_release_interface(d->second.Handle, 0);
    libusb_close(d->second.Handle);
    d->second.Handle = nullptr;
    d->second.Closing = false;
    d->second.Partial.clear();
    if (d->second.Gone) {
      ids_.erase(d->second.Dev);
      libusb_unref_device(d->second.Dev);
      devices_.erase(d);
    }
    drained_.notify_all();
  }

  // Completions run inside the libusb call, for up to 200 ms or until an interrupt. Queued hotplug
  // events are then handled outside lock_, and each queued reference is dropped after Arrive has
  // taken its own.
  void Loop() {
    while (!stop_) {
      timeval tv{0, 200000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      std::vector<std::pair<libusb_device*, bool>> queued;
      {
        std::lock_guard<std::mutex> g(lock_);
        queued.swap(queued_);
      }
      for (auto& [dev, arrived] : queued) {
        if (arrived) Arrive(dev);
        else Leave(dev);
        libusb_unref_device(dev);
      }
      if (rescan_.exchange(false)) Scan();
    }
  }

  // Devices known but no longer listed leave first. Then every listed device goes through Arrive,
  // which skips those already known. Freeing the list with 1 drops the list's references.
  void Scan() {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    if (n < 0) return;
    std::set<libusb_device*> present(list, list + n);
    std::vector<libusb_device*> gone;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& [dev, id] : ids_)
        if (!present.count(dev)) gone.push_back(dev);
    }
    for (libusb_device* dev : gone) Leave(dev);
    for (libusb_device* dev : present) Arrive(dev);
    libusb_free_device_list(list, 1);
  }

  // Descriptors are read outside lock_. Pipes come from the first alternate setting of interface 0
  // in configuration index 0, and the low two bits of bmAttributes give the transfer type. A
  // device already in ids_ is not reported again. Ids count up from 1 and are not reused while
  // this object exists. For example, bus 1 address 7 gives the path "usb:1-7".
  void Arrive(libusb_device* dev) {
    DeviceInfo info;
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) return;
    static_assert(sizeof dd == 18);
    std::memcpy(info.Descriptor, &dd, 18);  // the wire layout, little-endian on this machine
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &cfg) == 0) {
      if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i)
          info.Pipes.push_back({alt.endpoint[i].bEndpointAddress,
                                static_cast<std::uint8_t>(alt.endpoint[i].bmAttributes & 3),
                                alt.endpoint[i].wMaxPacketSize});
      }
      libusb_free_config_descriptor(cfg);
    }
    info.Path = "usb:" + std::to_string(libusb_get_bus_number(dev)) + "-" + std::to_string(libusb_get_device_address(dev));
    std::uint32_t id;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (ids_.count(dev)) return;
      id = ++nextId_;
      ids_[dev] = id;
      Device& d = devices_[id];
      d.Dev = libusb_ref_device(dev);
      d.Info = info;
    }
    events_->Arrived(id, info);
  }

  // An unknown device is ignored. A closed device is forgotten at once, while an open one is
  // marked Gone and kept until its transfers drain. Removed is reported in both cases.
  void Leave(libusb_device* dev) {
    std::uint32_t id;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = ids_.find(dev);
      if (it == ids_.end()) return;
      id = it->second;
      Device& d = devices_[id];
      d.Gone = true;
      if (!d.Handle) {
        ids_.erase(it);
        libusb_unref_device(d.Dev);
        devices_.erase(id);
      }
    }
    Close(id);  // on the event thread: the last completion finishes it
    events_->Removed(id);
  }

  libusb_context* ctx_ = nullptr;
  Events* events_ = nullptr;
  std::thread thread_;
  // Atomic because Close reads it on other threads.
  std::atomic<std::thread::id> eventThread_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> rescan_{false};
  bool hotplug_ = false;
  libusb_hotplug_callback_handle hotplugHandle_{};

  std::mutex lock_;
  std::condition_variable drained_;
  std::map<std::uint32_t, Device> devices_;
  // Key pointers stay valid because Device::Dev holds a reference to each.
  std::map<libusb_device*, std::uint32_t> ids_;
  std::vector<std::pair<libusb_device*, bool>> queued_;
  std::uint32_t nextId_ = 0;
};

}  // namespace

std::unique_ptr<Bus> MakeLibusbBus() { return std::make_unique<LibusbBus>(); }

}  // namespace usbdrv
