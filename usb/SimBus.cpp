// The simulated bus: a SOCK_SEQPACKET connection to the bus simulator. When
// the simulator goes, its devices leave, and the bus connects again as soon
// as a simulator listens on the socket once more: a real bus re-enumerates
// what is plugged after its controller comes back.
// Threads: see UsbBus.h. One event thread reads the connection and makes
// the new one; sending is serialised by sendLock_ (which also guards the
// connection's descriptor); the device table and the waiting writes by lock_.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "UsbBus.h"
#include "UsbSimWire.h"

namespace usbdrv {
namespace {

class SimBus : public Bus {
 public:
  explicit SimBus(std::string path) : path_(std::move(path)) {}
  ~SimBus() override { Stop(); }

  int Start(Events& events) override {
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
    const int fd = Connect();
    if (fd < 0) return -fd;
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      const int e = errno;
      close(fd);
      return e;
    }
    sock_ = fd;
    events_ = &events;
    thread_ = std::thread([this] { Loop(); });
    return 0;
  }

  void Stop() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    CloseFds();
    // Writes the bus never answered end here, on the caller's thread,
    // before Stop returns.
    std::map<std::uint32_t, Pending> left;
    {
      std::lock_guard<std::mutex> g(lock_);
      left.swap(writes_);
      devices_.clear();
    }
    for (auto& [seq, p] : left) p.Done(ECANCELED);
  }

  // A bus that reports changes only when asked hears the question here;
  // its answers come to the event thread like any arrival or removal.
  void Rescan() override { (void)SendHeader(USB_SIM_RESCAN, 0); }

  int Open(std::uint32_t id) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto d = devices_.find(id);
      if (d == devices_.end() || d->second.Gone) return ENODEV;
      d->second.Open = true;
    }
    return SendHeader(USB_SIM_OPEN, id);
  }

  void Close(std::uint32_t id) override {
    std::map<std::uint32_t, Pending> cancelled;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto d = devices_.find(id);
      if (d == devices_.end() || !d->second.Open) return;
      d->second.Open = false;
      d->second.Sinks.clear();
      cancelled = TakeWrites(id);
    }
    SendHeader(USB_SIM_CLOSE, id);
    for (auto& [seq, p] : cancelled) p.Done(ECANCELED);
  }

  int StringDescriptor(std::uint32_t id, std::uint8_t index, std::uint16_t, std::uint8_t* buffer,
                       std::uint32_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(id);
    if (d == devices_.end()) return -ENODEV;
    std::u16string text;
    if (index == 0) text = u"\x0409";  // the language list: US English
    else if (index == kManufacturerIndex) text = d->second.Manufacturer;
    else return -EPIPE;  // a device stalls a request for a string it has not
    const std::uint32_t total = std::min<std::uint32_t>(2 + 2 * text.size(), 254);
    const std::uint32_t n = std::min(total, size);
    std::uint8_t bytes[256];
    bytes[0] = static_cast<std::uint8_t>(total);
    bytes[1] = 3;
    for (std::size_t i = 0; 2 + 2 * i + 1 < total; ++i) {
      bytes[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
      bytes[3 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    std::memcpy(buffer, bytes, n);
    return static_cast<int>(n);
  }

  std::uint8_t ManufacturerIndex(std::uint32_t) override { return kManufacturerIndex; }

  int StartIn(std::uint32_t id, std::uint8_t endpoint, std::uint32_t, std::uint32_t, DataFn data) override {
    std::lock_guard<std::mutex> g(lock_);
    auto d = devices_.find(id);
    if (d == devices_.end() || !d->second.Open || d->second.Gone) return ENODEV;
    d->second.Sinks[endpoint] = std::move(data);
    return 0;
  }

  int Write(std::uint32_t id, std::uint8_t endpoint, const std::uint8_t* bytes, std::uint32_t length,
            DoneFn done) override {
    if (length > USB_SIM_MAX_MESSAGE - sizeof(UsbSimWrite)) return EMSGSIZE;
    std::uint32_t seq;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto d = devices_.find(id);
      if (d == devices_.end() || !d->second.Open || d->second.Gone) return ENODEV;
      seq = ++sequence_;
      writes_[seq] = Pending{id, std::move(done)};
    }
    std::vector<std::uint8_t> msg(sizeof(UsbSimWrite) + length);
    UsbSimWrite w{};
    w.Header.Type = USB_SIM_WRITE;
    w.Header.Device = id;
    w.Sequence = seq;
    w.Endpoint = endpoint;
    std::memcpy(msg.data(), &w, sizeof w);
    if (length) std::memcpy(msg.data() + sizeof w, bytes, length);
    const int e = Send(msg.data(), msg.size());
    if (e != 0) {
      std::lock_guard<std::mutex> g(lock_);
      writes_.erase(seq);
    }
    return e;
  }

 private:
  static constexpr std::uint8_t kManufacturerIndex = 1;
  static constexpr int kReconnectMs = 100;

  struct Pending {
    std::uint32_t Device = 0;
    DoneFn Callback;
    void Done(int status) {
      if (Callback) Callback(status);
    }
  };
  struct Device {
    std::u16string Manufacturer;
    bool Open = false;
    bool Gone = false;  // left; kept until the library has been told
    std::map<std::uint8_t, DataFn> Sinks;
  };

  // lock_ held: the writes under way to the device, taken out of the table.
  std::map<std::uint32_t, Pending> TakeWrites(std::uint32_t id) {
    std::map<std::uint32_t, Pending> taken;
    for (auto it = writes_.begin(); it != writes_.end();) {
      if (it->second.Device == id) {
        taken.insert(std::move(*it));
        it = writes_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // A new connection to the simulator's socket, or -errno.
  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size());
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      close(fd);
      return -e;
    }
    return fd;
  }

  void CloseFds() {
    {
      std::lock_guard<std::mutex> g(sendLock_);
      if (sock_ >= 0) close(sock_);
      sock_ = -1;
    }
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
  }

  int Send(const void* bytes, std::size_t n) {
    std::lock_guard<std::mutex> g(sendLock_);
    if (sock_ < 0) return ENODEV;  // between two connections: no device is there
    for (;;) {
      if (send(sock_, bytes, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n)) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int SendHeader(std::uint8_t type, std::uint32_t id) {
    UsbSimHeader h{};
    h.Type = type;
    h.Device = id;
    return Send(&h, sizeof h);
  }

  void Loop() {
    std::vector<std::uint8_t> buf(USB_SIM_MAX_MESSAGE);
    for (;;) {
      const bool stopped = Serve(buf);
      // The bus is gone (or stopping): its devices left.
      std::vector<std::uint32_t> gone;
      {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [id, d] : devices_) gone.push_back(id);
      }
      for (std::uint32_t id : gone) Remove(id);
      if (stopped || !Reconnect()) return;
    }
  }

  // Reads the connection until it ends (false) or the bus stops (true).
  bool Serve(std::vector<std::uint8_t>& buf) {
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) return true;
      const ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (static_cast<std::size_t>(n) >= sizeof(UsbSimHeader)) Dispatch(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // Tries to connect every kReconnectMs until it works (true) or the bus
  // stops (false). The simulator, once back, reports its devices to the
  // new connection as arrivals.
  bool Reconnect() {
    {
      std::lock_guard<std::mutex> g(sendLock_);
      close(sock_);
      sock_ = -1;
    }
    for (;;) {
      pollfd p{stop_, POLLIN, 0};
      const int r = poll(&p, 1, kReconnectMs);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return false;
      const int fd = Connect();
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(sendLock_);
      sock_ = fd;
      return true;
    }
  }

  // The device left: its writes fail, the library hears of it, and only
  // then is it closed and forgotten, so the bus sees the CLOSE once the
  // library's user has let the device go.
  void Remove(std::uint32_t id) {
    std::map<std::uint32_t, Pending> cancelled;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto d = devices_.find(id);
      if (d == devices_.end() || d->second.Gone) return;
      d->second.Gone = true;
      cancelled = TakeWrites(id);
    }
    for (auto& [seq, p] : cancelled) p.Done(ENODEV);
    events_->Removed(id);
    Close(id);
    std::lock_guard<std::mutex> g(lock_);
    devices_.erase(id);
  }

  void Dispatch(const std::uint8_t* m, std::size_t n) {
    UsbSimHeader h;
    std::memcpy(&h, m, sizeof h);
    switch (h.Type) {
      case USB_SIM_ARRIVE: {
        if (n < sizeof(UsbSimArrive)) return;
        UsbSimArrive a;
        std::memcpy(&a, m, sizeof a);
        const std::size_t need = sizeof a + a.PipeCount * sizeof(UsbSimPipe) + a.ManufacturerLength * 2u;
        if (n < need) return;
        DeviceInfo info;
        std::memcpy(info.Descriptor, a.DeviceDescriptor, sizeof info.Descriptor);
        const std::uint8_t* at = m + sizeof a;
        for (unsigned i = 0; i < a.PipeCount; ++i, at += sizeof(UsbSimPipe)) {
          UsbSimPipe p;
          std::memcpy(&p, at, sizeof p);
          info.Pipes.push_back({p.EndpointAddress, p.Type, p.MaxPacketSize});
        }
        Device d;
        for (unsigned i = 0; i < a.ManufacturerLength; ++i, at += 2)
          d.Manufacturer.push_back(static_cast<char16_t>(at[0] | (at[1] << 8)));
        info.Path = "sim:" + std::to_string(h.Device);
        {
          std::lock_guard<std::mutex> g(lock_);
          if (devices_.count(h.Device)) return;  // a number is not reused before its device is forgotten
          devices_[h.Device] = std::move(d);
        }
        events_->Arrived(h.Device, info);
        return;
      }
      case USB_SIM_REMOVE:
        Remove(h.Device);
        return;
      case USB_SIM_DATA: {
        if (n < sizeof h + 1) return;
        DataFn sink;
        {
          std::lock_guard<std::mutex> g(lock_);
          auto d = devices_.find(h.Device);
          if (d == devices_.end() || !d->second.Open) return;
          auto s = d->second.Sinks.find(m[sizeof h]);
          if (s == d->second.Sinks.end()) return;
          sink = s->second;
        }
        sink(m + sizeof h + 1, static_cast<std::uint32_t>(n - sizeof h - 1));
        return;
      }
      case USB_SIM_DONE: {
        if (n < sizeof(UsbSimDone)) return;
        UsbSimDone d;
        std::memcpy(&d, m, sizeof d);
        Pending p;
        {
          std::lock_guard<std::mutex> g(lock_);
          auto it = writes_.find(d.Sequence);
          if (it == writes_.end()) return;
          p = std::move(it->second);
          writes_.erase(it);
        }
        p.Done(d.Status);
        return;
      }
      default:
        return;
    }
  }

  std::string path_;
  int sock_ = -1;
  int stop_ = -1;
  Events* events_ = nullptr;
  std::thread thread_;
  std::mutex sendLock_;
  std::mutex lock_;
  std::map<std::uint32_t, Device> devices_;
  std::map<std::uint32_t, Pending> writes_;
  std::uint32_t sequence_ = 0;
};

}  // namespace

std::unique_ptr<Bus> MakeSimBus(const std::string& socketPath) { return std::make_unique<SimBus>(socketPath); }

std::unique_ptr<Bus> MakeBus() {
  const char* sim = std::getenv(USB_SIM_ENV);
  if (sim && *sim) return MakeSimBus(sim);
  return MakeLibusbBus();
}

}  // namespace usbdrv
