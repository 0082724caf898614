// usb_target: a simulated USB bus for the driver libraries' simulation back
// end. It listens on a Unix socket (SOCK_SEQPACKET), and devices are
// plugged and unplugged by commands on standard input:
//
//   plug ID VID PID CLASS SUBCLASS PROTOCOL MANUFACTURER MAXPACKET
//                     a device with bulk pipes OUT 0x01 and IN 0x81 (numbers
//                     in hex, MANUFACTURER one word)
//   unplug ID         the device leaves
//   refuse MS         writes are held back (not taken) for MS milliseconds
//   stats             prints counts (held: writes held back now)
//
// Each answers with one line. With --no-hotplug the bus does not announce
// plugs and unplugs: a connection hears of them only when it asks (RESCAN),
// as a USB library without hot-plug support finds devices only by looking.
// OUT transfers are put together until a short or zero-length packet ends
// them, then read as Lumo frames without checksum
// (Sync, Length big-endian, Control, packet); each packet is answered on the
// IN pipe with its primitive (bytes 2-3) plus one. The frame handling is
// written apart from the port server's own so a fault is not mirrored.
//
// Threads: one; poll over the listening socket, the connections and stdin.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "SimArgs.h"
#include "SimMain.h"
#include "UsbSimWire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Device {
  std::uint8_t Descriptor[18] = {};
  std::u16string Manufacturer;
  std::uint16_t MaxPacket = 64;
};

struct Connection {
  int Fd = -1;
  std::map<std::uint32_t, std::vector<std::uint8_t>> Partial;  // OUT transfer being put together, per device
  std::uint8_t Counter = 0;
  std::set<std::uint32_t> Told;  // bus numbers it was told arrived
};

struct Held {
  int Fd;
  std::vector<std::uint8_t> Message;
};

// By bus number. Each plug gets a new number, as a re-plugged device is a new
// device on a real bus: a write meant for the one that left never reaches
// its successor.
std::map<std::uint32_t, Device> gDevices;
std::map<std::uint32_t, std::uint32_t> gLabels;  // the commands' ID -> bus number
std::uint32_t gNextNumber = 0;
std::map<int, Connection> gConnections;
std::deque<Held> gHeld;
Clock::time_point gRefuseUntil{};
bool gHotplug = true;
unsigned gRescans = 0;
unsigned gFrames = 0, gZeroLength = 0, gWrites = 0, gOpens = 0, gCloses = 0, gBadFrames = 0;

void sendTo(int fd, const std::vector<std::uint8_t>& m) { (void)!send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

template <class T>
void put(std::vector<std::uint8_t>& m, const T& v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  m.insert(m.end(), b, b + sizeof v);
}

std::vector<std::uint8_t> arriveMessage(std::uint32_t id, const Device& d) {
  UsbSimArrive a{};
  a.Header.Type = USB_SIM_ARRIVE;
  a.Header.Device = id;
  std::memcpy(a.DeviceDescriptor, d.Descriptor, 18);
  a.PipeCount = 2;
  a.ManufacturerLength = static_cast<std::uint8_t>(d.Manufacturer.size());
  std::vector<std::uint8_t> m;
  put(m, a);
  put(m, UsbSimPipe{0x01, 2, d.MaxPacket});
  put(m, UsbSimPipe{0x81, 2, d.MaxPacket});
  for (char16_t c : d.Manufacturer) put(m, static_cast<std::uint16_t>(c));
  return m;
}

std::vector<std::uint8_t> headerOnly(std::uint8_t type, std::uint32_t id) {
  UsbSimHeader h{};
  h.Type = type;
  h.Device = id;
  std::vector<std::uint8_t> m;
  put(m, h);
  return m;
}

void answer(Connection& c, std::uint32_t id, std::vector<std::uint8_t> packet) {
  if (packet.size() >= 4) {
    const std::uint16_t primitive = static_cast<std::uint16_t>((packet[2] | (packet[3] << 8)) + 1);
    packet[2] = static_cast<std::uint8_t>(primitive);
    packet[3] = static_cast<std::uint8_t>(primitive >> 8);
  }
  const std::size_t length = packet.size() + 1;
  std::vector<std::uint8_t> m = headerOnly(USB_SIM_DATA, id);
  m.push_back(0x81);
  m.push_back(0x10);
  m.push_back(static_cast<std::uint8_t>(length >> 8));
  m.push_back(static_cast<std::uint8_t>(length));
  m.push_back(static_cast<std::uint8_t>(c.Counter++ << 4));
  m.insert(m.end(), packet.begin(), packet.end());
  sendTo(c.Fd, m);
}

void onTransfer(Connection& c, std::uint32_t id, const std::vector<std::uint8_t>& t) {
  std::size_t at = 0;
  while (t.size() - at >= 4) {
    const std::size_t length = (t[at + 1] << 8) | t[at + 2];
    if (t[at] != 0x10 || length == 0 || at + 3 + length > t.size()) {
      ++gBadFrames;
      return;
    }
    ++gFrames;
    answer(c, id, std::vector<std::uint8_t>(t.begin() + at + 4, t.begin() + at + 3 + length));
    at += 3 + length;
  }
  if (at != t.size()) ++gBadFrames;
}

void done(int fd, std::uint32_t id, std::uint32_t seq, int status) {
  UsbSimDone d{};
  d.Header.Type = USB_SIM_DONE;
  d.Header.Device = id;
  d.Sequence = seq;
  d.Status = status;
  std::vector<std::uint8_t> m;
  put(m, d);
  sendTo(fd, m);
}

void onWrite(int fd, const std::vector<std::uint8_t>& m) {
  UsbSimWrite w;
  std::memcpy(&w, m.data(), sizeof w);
  auto c = gConnections.find(fd);
  if (c == gConnections.end()) return;
  auto d = gDevices.find(w.Header.Device);
  if (d == gDevices.end()) {
    done(fd, w.Header.Device, w.Sequence, ENODEV);
    return;
  }
  ++gWrites;
  const std::size_t n = m.size() - sizeof w;
  if (n == 0) ++gZeroLength;
  std::vector<std::uint8_t>& partial = c->second.Partial[w.Header.Device];
  partial.insert(partial.end(), m.begin() + sizeof w, m.end());
  // Taken; the answer to what it completes follows it.
  done(fd, w.Header.Device, w.Sequence, 0);
  if (n == 0 || n % d->second.MaxPacket != 0) {
    std::vector<std::uint8_t> t;
    t.swap(partial);
    if (!t.empty()) onTransfer(c->second, w.Header.Device, t);
  }
}

void releaseHeld() {
  while (!gHeld.empty() && Clock::now() >= gRefuseUntil) {
    Held h = std::move(gHeld.front());
    gHeld.pop_front();
    onWrite(h.Fd, h.Message);
  }
}

void tellArrived(Connection& c, std::uint32_t id, const Device& d) {
  c.Told.insert(id);
  sendTo(c.Fd, arriveMessage(id, d));
}

void tellRemoved(Connection& c, std::uint32_t id) {
  c.Told.erase(id);
  sendTo(c.Fd, headerOnly(USB_SIM_REMOVE, id));
}

// What the connection was not told yet: removals first, then arrivals.
void rescan(Connection& c) {
  ++gRescans;
  std::vector<std::uint32_t> gone;
  for (std::uint32_t id : c.Told)
    if (!gDevices.count(id)) gone.push_back(id);
  for (std::uint32_t id : gone) tellRemoved(c, id);
  for (auto& [id, d] : gDevices)
    if (!c.Told.count(id)) tellArrived(c, id, d);
}

void onMessage(int fd, const std::vector<std::uint8_t>& m) {
  if (m.size() < sizeof(UsbSimHeader)) return;
  UsbSimHeader h;
  std::memcpy(&h, m.data(), sizeof h);
  if (h.Type == USB_SIM_OPEN) ++gOpens;
  else if (h.Type == USB_SIM_CLOSE) {
    ++gCloses;
    if (auto c = gConnections.find(fd); c != gConnections.end()) c->second.Partial.erase(h.Device);
  } else if (h.Type == USB_SIM_RESCAN) {
    if (auto c = gConnections.find(fd); c != gConnections.end()) rescan(c->second);
  } else if (h.Type == USB_SIM_WRITE && m.size() >= sizeof(UsbSimWrite)) {
    if (Clock::now() < gRefuseUntil || !gHeld.empty()) gHeld.push_back({fd, m});
    else onWrite(fd, m);
  }
}

std::string command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "plug") {
    std::uint32_t label;
    unsigned vid, pid, cls, sub, proto, maxPacket;
    std::string mfr;
    in >> label >> std::hex >> vid >> pid >> cls >> sub >> proto >> mfr >> maxPacket;
    if (!in || gLabels.count(label) || maxPacket == 0) return "ERROR " + line;
    Device d;
    const std::uint8_t desc[18] = {18, 1, 0x00, 0x02, std::uint8_t(cls), std::uint8_t(sub), std::uint8_t(proto), 64,
                                   std::uint8_t(vid), std::uint8_t(vid >> 8), std::uint8_t(pid), std::uint8_t(pid >> 8),
                                   0x00, 0x01, 1, 0, 0, 1};
    std::memcpy(d.Descriptor, desc, 18);
    for (char ch : mfr) d.Manufacturer.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    d.MaxPacket = static_cast<std::uint16_t>(maxPacket);
    const std::uint32_t id = ++gNextNumber;
    gLabels[label] = id;
    gDevices[id] = d;
    if (gHotplug)
      for (auto& [fd, c] : gConnections) tellArrived(c, id, d);
    return "PLUGGED " + std::to_string(label);
  }
  if (verb == "unplug") {
    std::uint32_t label;
    in >> label;
    if (!in || !gLabels.count(label)) return "ERROR " + line;
    const std::uint32_t id = gLabels[label];
    gLabels.erase(label);
    gDevices.erase(id);
    // Writes held back for it are not taken.
    for (auto it = gHeld.begin(); it != gHeld.end();) {
      UsbSimWrite w;
      std::memcpy(&w, it->Message.data(), sizeof w);
      if (w.Header.Device == id) {
        done(it->Fd, id, w.Sequence, ENODEV);
        it = gHeld.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [fd, c] : gConnections) c.Partial.erase(id);
    if (gHotplug)
      for (auto& [fd, c] : gConnections) tellRemoved(c, id);
    return "UNPLUGGED " + std::to_string(label);
  }
  if (verb == "refuse") {
    unsigned ms = 0;
    in >> ms;
    gRefuseUntil = Clock::now() + std::chrono::milliseconds(ms);
    return "REFUSING " + std::to_string(ms);
  }
  if (verb == "stats") {
    return "STATS frames=" + std::to_string(gFrames) + " zlp=" + std::to_string(gZeroLength) +
           " writes=" + std::to_string(gWrites) + " opens=" + std::to_string(gOpens) +
           " closes=" + std::to_string(gCloses) + " bad=" + std::to_string(gBadFrames) +
           " held=" + std::to_string(gHeld.size()) +
           " connections=" + std::to_string(gConnections.size()) + " rescans=" + std::to_string(gRescans);
  }
  return "ERROR " + line;
}

const char kUsage[] =
    "usb_target --socket PATH [--no-hotplug]\n"
    "Plays a USB bus for the driver libraries' simulation back end on the Unix socket PATH\n"
    "(QUAYHOLD_USB_SIM), prints \"READY <path>\". Commands on standard input, one a line:\n"
    "  plug ID VID PID CLASS SUBCLASS PROTOCOL MANUFACTURER MAXPACKET | unplug ID\n"
    "  refuse MS | stats | quit\n"
    "Ends at quit or at the end of its input.\n";

bool ParseOptions(const std::vector<std::string>& args, std::string& path, std::string& error) {
  qhtest::SimArgs in(args);
  std::string a;
  bool ok = true;
  while (ok && in.Next(a)) {
    if (a == "--socket") ok = in.Value(path);
    else if (a == "--no-hotplug") gHotplug = false;
    else ok = in.Unknown();
  }
  if (!ok) {
    error = in.error;
    return false;
  }
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = "--socket: a path of 1 to " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (!qhtest::ParseSimCommandLine(argc, argv, "usb_target", kUsage, ParseOptions, path)) return 2;
  sockaddr_un a{};
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0) {
    std::fprintf(stderr, "usb_target: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("READY %s\n", path.c_str());
  std::fflush(stdout);
  std::string input;
  std::vector<std::uint8_t> buf(USB_SIM_MAX_MESSAGE);
  bool running = true;
  while (running) {
    std::vector<pollfd> p = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
    for (auto& [fd, c] : gConnections) p.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (!gHeld.empty())
      timeout = static_cast<int>(std::max<long long>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(gRefuseUntil - Clock::now()).count() + 1));
    if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) break;
    releaseHeld();
    if (p[0].revents) {
      char chunk[4096];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) break;  // the test ended
      input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line == "quit") running = false;
        else std::printf("%s\n", command(line).c_str());
        std::fflush(stdout);
      }
    }
    if (p[1].revents) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        // A new connection finds the devices present, as a library's first
        // look does, with or without hot-plug.
        Connection& c = gConnections[fd];
        c.Fd = fd;
        for (auto& [id, d] : gDevices) tellArrived(c, id, d);
      }
    }
    for (std::size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        close(p[i].fd);
        gConnections.erase(p[i].fd);
        for (auto it = gHeld.begin(); it != gHeld.end();) it = it->Fd == p[i].fd ? gHeld.erase(it) : it + 1;
        continue;
      }
      onMessage(p[i].fd, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
    }
  }
  for (auto& [fd, c] : gConnections) close(fd);
  close(listener);
  unlink(path.c_str());
  return 0;
}
