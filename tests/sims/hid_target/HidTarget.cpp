// Threads: see HidTarget.h.
#include "HidTarget.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "SimArgs.h"

namespace {

// Byte that opens every frame: OnFrameBytes skips everything before it, and both the answers and
// SendFrame start their frames with it.
constexpr std::uint8_t kSync = 0x10;

// Appends x low byte first, so 0x1234 becomes 34 12; used for the descriptor's two-byte items and
// for the ids in the info answer.
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(std::uint8_t(x));
  v.push_back(std::uint8_t(x >> 8));
}

}  // namespace

// A non-empty Descriptor is returned untouched; otherwise the bytes are built item by item. With
// ReportId 0 and both lengths set that is 7 head bytes, 14 per report and the closing byte, 36 in
// all, or 40 with a report id; a zero length leaves its report out.
std::vector<std::uint8_t> HidTargetDescriptor(const HidTargetOptions& o) {
  if (!o.Descriptor.empty()) return o.Descriptor;
  std::vector<std::uint8_t> d = {0x06};  // Usage Page (2 bytes)
  Put16(d, o.UsagePage);
  d.insert(d.end(), {0x09, 0x01, 0xA1, 0x01});  // Usage 1, Collection (Application)
  // Appends one report: its optional id item, its usage, the field items with the two-byte count,
  // then the main item. With 8-bit fields the count equals the report's data bytes, not counting
  // the id byte.
  auto report = [&](std::uint8_t usage, std::uint16_t count, std::uint8_t mainItem) {
    // An id item only for a nonzero ReportId, so 0 leaves the descriptor without ids.
    if (o.ReportId) d.insert(d.end(), {0x85, o.ReportId});
    d.insert(d.end(), {0x09, usage, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96});  // ... Report Count (2 bytes)
    Put16(d, count);
    d.insert(d.end(), {mainItem, 0x02});
  };
  if (o.InLength) report(0x02, o.InLength, 0x81);    // Input
  if (o.OutLength) report(0x03, o.OutLength, 0x91);  // Output
  d.push_back(0xC0);                                 // End Collection
  return d;
}

const char* HidTargetUsage() {
  return "hid_target --dir DIR [--name hidN] [--vid N] [--pid N] [--version N] [--usage-page N]\n"
         "           [--in N] [--out N] [--report-id N] [--held] [--opens N] [--no-answer]\n"
         "           [--unplugged] [--unnumbered] [--denied]\n"
         "Publishes a simulated HID device as DIR/NAME, prints \"READY <path>\" and answers\n"
         "every Lumo frame (primitive + 1). Commands on standard input, one a line:\n"
         "  plug | unplug | kill | wedge | unwedge | hold | release | deny | allow | stats\n"
         "  send <hex bytes of a packet>\n"
         "  bad <count>: that many input reports too long for the device\n"
         "  lose <count>: the answers to that many output reports are lost\n"
         "--unnumbered: answers as an older device, which numbers no write.\n"
         "--held, hold: opens are refused as busy; --denied, deny: as a refused permission.\n"
         "DIR/.NAME.device/ holds its ids (uevent) and report descriptor, as sysfs does.\n"
         "Ends at the end of input, SIGTERM or SIGINT, printing its counts.\n";
}

// Takes flags in order and stops at the first that fails, leaving in.error as the reason; a flag
// given twice keeps its last value, and flags not given keep whatever out already held.
bool ParseHidTargetOptions(const std::vector<std::string>& args, HidTargetOptions& out, std::string& error) {
  qhtest::SimArgs in(args);
  std::string a;
  bool ok = true;
  while (ok && in.Next(a)) {
    if (a == "--dir") ok = in.Value(out.Dir);
    else if (a == "--name") ok = in.Value(out.Name);
    else if (a == "--vid") ok = in.Number(out.VendorId, 0xFFFF, 0);
    else if (a == "--pid") ok = in.Number(out.ProductId, 0xFFFF, 0);
    else if (a == "--version") ok = in.Number(out.Version, 0xFFFF, 0);
    else if (a == "--usage-page") ok = in.Number(out.UsagePage, 0xFFFF, 0);
    else if (a == "--in") ok = in.Number(out.InLength, 4096, 0);
    else if (a == "--out") ok = in.Number(out.OutLength, 4096, 0);
    else if (a == "--report-id") ok = in.Number(out.ReportId, 0xFF, 0);
    else if (a == "--opens") ok = in.Number(out.OpenLimit, 0x7FFFFFFF, 0);
    else if (a == "--held") out.Held = true;
    else if (a == "--denied") out.Denied = true;
    else if (a == "--no-answer") out.Answer = false;
    else if (a == "--unplugged") out.Plugged = false;
    else if (a == "--unnumbered") out.NumberedWrites = false;
    else ok = in.Unknown();
  }
  if (!ok) {
    error = in.error;
    return false;
  }
  if (out.Dir.empty()) {
    error = "--dir is required";
    return false;
  }
  // Path and SystemDir join Dir and Name, so a slash in Name would place the node and its
  // .NAME.device directory outside Dir.
  if (out.Name.empty() || out.Name.find('/') != std::string::npos) {
    error = "--name: a plain file name";
    return false;
  }
  return true;
}

// Stops any earlier run first, so Start may be called again on the same object. The device is
// plugged on the calling thread before the serving thread exists, so nothing else touches listen_
// then; if plugging fails the eventfd is closed and no thread is started.
bool HidTarget::Start(const HidTargetOptions& options) {
  Stop();
  options_ = options;
  // RefuseOpens numbers start again from 0, and OnRefusal counts from 1, at every Start.
  opensAsked_ = refusals_ = 0;
  descriptor_ = HidTargetDescriptor(options_);
  // Non-blocking so the loop's read never stalls; its counter adds up, so several wake-ups before
  // one read still wake the loop once.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  stop_ = false;
  if (options_.Plugged && !PlugNow()) {
    close(wake_);
    wake_ = -1;
    return false;
  }
  // Started last: Loop uses wake_, listen_ and options_ from its first poll on.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// The stop flag is set as queued work, so it changes on the serving thread and RunOnLoop returns
// only once the loop has run it; the join ends the thread before UnplugNow runs here. A second
// Stop finds no thread, no listener and no eventfd, and does nothing.
void HidTarget::Stop() {
  if (thread_.joinable()) {
    RunOnLoop([this] { stop_ = true; });
    thread_.join();
  }
  UnplugNow();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
}

// Each call takes a ticket from queued_ and the loop raises finished_ once per item in queue
// order, so finished_ >= ticket means this item has run; tickets 5 and 6 queued together both wake
// when finished_ reaches 6. The caller blocks until then, which keeps by-reference captures valid;
// it needs the serving thread running and must not be called from it, since only that thread
// advances finished_.
void HidTarget::RunOnLoop(std::function<void()> work) {
  std::unique_lock<std::mutex> g(workLock_);
  work_.push_back(std::move(work));
  const std::uint64_t ticket = ++queued_;
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  workDone_.wait(g, [&] { return finished_ >= ticket; });
}

bool HidTarget::Plug() {
  bool ok = false;
  RunOnLoop([&] { ok = PlugNow(); });
  return ok;
}

void HidTarget::Unplug() {
  RunOnLoop([this] { UnplugNow(); });
}

// Closes the listener and every connection but keeps the node and the .NAME.device files, so
// clients find a path nobody listens on; PlugNow then sees listen_ < 0 and renames a fresh socket
// over that path.
void HidTarget::Kill() {
  RunOnLoop([this] {
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    for (Conn& c : conns_) close(c.Fd);
    conns_.clear();
  });
}

void HidTarget::Wedge(bool wedged) {
  RunOnLoop([this, wedged] { wedged_ = wedged; });
}

void HidTarget::LoseWriteAnswers(int count) {
  // Replaces any count still left rather than adding to it.
  RunOnLoop([this, count] { loseAnswers_ = count; });
}

// On release the held answers go behind whatever already waits in Queued, in the order they were
// held, and are flushed at once; answers to later writes then queue behind them.
void HidTarget::HoldWriteAnswers(bool held) {
  RunOnLoop([this, held] {
    holdAnswers_ = held;
    if (held) return;
    for (Conn& c : conns_) {
      while (!c.HeldAnswers.empty()) {
        c.Queued.push_back(std::move(c.HeldAnswers.front()));
        c.HeldAnswers.pop_front();
      }
      FlushQueued(c);
    }
  });
}

// OnDatagram reads this only for new opens, so connections already open stay open.
void HidTarget::Hold(bool held) {
  RunOnLoop([this, held] { options_.Held = held; });
}

// As with Hold, only later opens see the change.
void HidTarget::Deny(bool denied) {
  RunOnLoop([this, denied] { options_.Denied = denied; });
}

// Reuses the directory if an earlier plug left it and truncates both files before writing; the
// result is true only when both streams are still good after flushing.
bool HidTarget::WriteSystemFiles() const {
  const std::string dir = SystemDir();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  char uevent[96];
  // Ids print as eight hex digits each, 0x1234 giving 00001234; the whole text is 69 characters,
  // inside the 96-byte buffer.
  std::snprintf(uevent, sizeof uevent, "DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\nHID_NAME=hid_target\n",
                unsigned(options_.VendorId), unsigned(options_.ProductId));
  std::ofstream u(dir + "/uevent", std::ios::trunc);
  u << uevent;
  std::ofstream d(dir + "/report_descriptor", std::ios::binary | std::ios::trunc);
  d.write(reinterpret_cast<const char*>(descriptor_.data()), std::streamsize(descriptor_.size()));
  return u.flush() && d.flush();
}

// Errors are ignored: a file already gone is fine, and rmdir only removes the directory once it is
// empty.
void HidTarget::RemoveSystemFiles() const {
  const std::string dir = SystemDir();
  unlink((dir + "/uevent").c_str());
  unlink((dir + "/report_descriptor").c_str());
  rmdir(dir.c_str());
}

// Does nothing while already listening. Files, socket, bind to the hidden name, listen, then
// rename onto Path, so a client never finds a node that refuses it; each failure undoes the steps
// before it.
bool HidTarget::PlugNow() {
  if (listen_ >= 0) return true;
  // Bound under a name the layer does not watch, then renamed: the device
  // appears only once it takes connections.
  const std::string tmp = options_.Dir + "/." + options_.Name + ".tmp";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // >= keeps room for the terminating NUL that the memcpy copies.
  if (tmp.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  // A leftover socket at the temporary name would make bind fail.
  unlink(tmp.c_str());
  // Its ids are there before the node appears, as sysfs's are.
  if (!WriteSystemFiles()) return false;
  // Sequenced packets keep message boundaries, so each recv returns one whole datagram;
  // non-blocking so no single socket stalls the loop.
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    RemoveSystemFiles();
    return false;
  }
  // rename replaces a node left behind by Kill in one step.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 8) != 0 ||
      rename(tmp.c_str(), Path().c_str()) != 0) {
    close(s);
    unlink(tmp.c_str());
    RemoveSystemFiles();
    return false;
  }
  listen_ = s;
  return true;
}

// Unlinks the node first so no new client finds it, then removes the ids and closes everything;
// open clients see their connections hang up.
void HidTarget::UnplugNow() {
  if (listen_ < 0) return;
  unlink(Path().c_str());
  RemoveSystemFiles();
  close(listen_);
  listen_ = -1;
  for (Conn& c : conns_) close(c.Fd);
  conns_.clear();
}

void HidTarget::Loop() {
  // Room for the datagram's one-byte kind plus a report of up to 65536 bytes.
  std::vector<std::uint8_t> buf(1 + 65536);
  while (!stop_) {
    // Rebuilt every round because queued work may change listen_ and conns_; after Unplug or Kill
    // entry 1 holds -1, which poll skips.
    std::vector<pollfd> p = {{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
    // POLLOUT only while datagrams wait, else poll would return at once for every writable socket.
    for (const Conn& c : conns_) p.push_back({c.Fd, short(c.Queued.empty() ? POLLIN : POLLIN | POLLOUT), 0});
    if (poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Queued work first, then a fresh round: a Kill or Unplug may have closed descriptors whose
    // events in p are now stale.
    if (p[0].revents) {
      std::uint64_t v = 0;
      (void)!read(wake_, &v, sizeof v);
      // Swapped out under the lock and run without it, so other threads can queue more meanwhile;
      // that work rings the eventfd again and runs next round.
      std::deque<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> g(workLock_);
        work.swap(work_);
      }
      for (auto& w : work) {
        w();
        std::lock_guard<std::mutex> g(workLock_);
        // finished_ rises after each item, and the single notify wakes every waiter whose ticket
        // is now covered.
        ++finished_;
      }
      workDone_.notify_all();
      continue;  // the set of descriptors may have changed
    }
    if (p[1].revents && listen_ >= 0) {
      // A new connection starts unopened: its first datagram must be the open request.
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        Conn conn;
        conn.Fd = c;
        conns_.push_back(std::move(conn));
      }
    }
    for (std::size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      const int fd = p[i].fd;
      // Found by descriptor, not by index, because erasing earlier entries in this pass shifts
      // conns_.
      auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.Fd == fd; });
      if (it == conns_.end()) continue;
      // Waiting datagrams go out before the client's next one is handled.
      if (p[i].revents & POLLOUT) FlushQueued(*it);
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // 0 is the client's orderly close; any other error also drops the connection.
      if (n <= 0) {  // the client closed it
        close(fd);
        conns_.erase(it);
        continue;
      }
      OnDatagram(*it, buf.data(), std::size_t(n));
      // OnDatagram marks a refused open by setting Fd to -1 and never adds or removes connections,
      // so it stays valid; the saved fd is closed and the one entry marked -1 erased.
      if (it->Fd < 0) {
        close(fd);
        conns_.erase(std::find_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.Fd < 0; }));
      }
    }
  }
}

// Until opened, a connection's first datagram must be 'O' with a mode byte, 1 asking for exclusive
// use; anything else is refused as busy. Once opened, 'Q' asks for ids and descriptor, 'W' or 'N'
// carries an output report, and other kinds are ignored.
void HidTarget::OnDatagram(Conn& c, const std::uint8_t* d, std::size_t n) {
  if (!c.Opened) {
    // The first datagram opens the device, shared or exclusively.
    const bool exclusive = n >= 2 && d[1] == 1;
    bool busy = n < 2 || d[0] != 'O' || options_.Held || options_.Denied || options_.OpenLimit == 0 ||
                options_.RefuseOpens.count(opensAsked_++);
    // The asking connection is not yet Opened, so it never blocks itself. A open shared and B
    // asking exclusive: busy; A open exclusive and C asking shared: busy.
    for (const Conn& o : conns_)
      if (o.Opened && (o.Exclusive || exclusive)) busy = true;
    if (busy) {
      // The hook first: a test that sees the count sees what the hook did.
      if (options_.OnRefusal) options_.OnRefusal(++refusals_);
      Update([](Stats& s) { ++s.Refused; });
    }
    // Second byte: 0 granted, 2 whenever Denied is set, 1 for any other refusal such as Held,
    // OpenLimit 0 or an exclusive clash.
    const std::uint8_t answer[2] = {'A', std::uint8_t(!busy ? 0 : options_.Denied ? 2 : 1)};
    send(c.Fd, answer, sizeof answer, MSG_NOSIGNAL);
    if (busy) {
      c.Fd = -1;  // the loop closes it
      return;
    }
    c.Opened = true;
    c.Exclusive = exclusive;
    // Counts down: OpenLimit 2 grants two opens, then 0 refuses the rest; -1 is left alone and
    // never limits.
    if (options_.OpenLimit > 0) --options_.OpenLimit;
    Update([](Stats& s) { ++s.Opens; });
    return;
  }
  if (d[0] == 'Q') {
    // Numbered writes are offered only to a client that asks: an older one
    // waits for Info.
    const bool numbered = options_.NumberedWrites && n >= 2 && d[1] == 1;
    // Kind byte, then vendor, product and version low byte first, then the descriptor: 1 + 6 + 36
    // = 43 bytes with the default options.
    std::vector<std::uint8_t> info = {std::uint8_t(numbered ? 'J' : 'I')};
    Put16(info, options_.VendorId);
    Put16(info, options_.ProductId);
    Put16(info, options_.Version);
    info.insert(info.end(), descriptor_.begin(), descriptor_.end());
    send(c.Fd, info.data(), info.size(), MSG_NOSIGNAL);
    return;
  }
  // A numbered write carries its number before the report; its answer
  // echoes it.
  const bool numbered = d[0] == 'N' && options_.NumberedWrites && n >= 5;
  if (d[0] != 'W' && !numbered) return;
  const std::size_t head = numbered ? 5 : 1;
  // The handshake first: a report is taken (or refused) before anything
  // comes of it, as on a USB pipe.
  std::vector<std::uint8_t> written = {'K', std::uint8_t(wedged_ ? 1 : 0)};
  if (numbered) written.insert(written.end(), d + 1, d + 5);
  AnswerWrite(c, std::move(written));
  if (wedged_) {
    Update([](Stats& s) { ++s.WritesRefused; });
    return;
  }
  std::vector<std::uint8_t> report(d + head, d + n);
  // With OutLength 64 and ReportId 0 a good report is 65 bytes starting with 0; a bad one is
  // counted and recorded but never reaches the frame stream.
  const bool good = report.size() == std::size_t(options_.OutLength) + 1 && report[0] == options_.ReportId;
  Update([&](Stats& s) {
    ++s.ReportsIn;
    if (!good) ++s.BadReports;
    s.Reports.push_back(report);
  });
  if (!good) return;
  // Only the data bytes join In, so one frame may span several reports.
  c.In.insert(c.In.end(), report.begin() + 1, report.end());
  OnFrameBytes(c);
}

// Loss wins over holding: while loseAnswers_ is above 0 the answer is dropped even if answers are
// held.
void HidTarget::AnswerWrite(Conn& c, std::vector<std::uint8_t> written) {
  if (loseAnswers_ > 0) {
    --loseAnswers_;
    Update([](Stats& s) { ++s.WriteAnswersLost; });
  } else if (holdAnswers_) {
    c.HeldAnswers.push_back(std::move(written));
  } else {
    Queue(c, std::move(written));
  }
}

// A frame is kSync, a two-byte big-endian length, then that many bytes: one byte the sender fills
// (the answer counter, or 0) and the packet; a 6-byte packet gives length 7 and a 10-byte frame.
// Every complete frame in In is consumed; a partial one waits for the next report.
void HidTarget::OnFrameBytes(Conn& c) {
  for (;;) {
    std::size_t start = 0;
    while (start < c.In.size() && c.In[start] != kSync) ++start;  // padding and garbage
    c.In.erase(c.In.begin(), c.In.begin() + long(start));
    if (c.In.size() < 3) return;
    const std::size_t length = (std::size_t(c.In[1]) << 8) | c.In[2];
    // A length of 0 or over 1024 is taken as a false sync: only that byte is dropped and the
    // search goes on.
    if (length == 0 || length > 1024) {
      c.In.erase(c.In.begin());
      continue;
    }
    if (c.In.size() < 3 + length) return;
    std::vector<std::uint8_t> packet(c.In.begin() + 4, c.In.begin() + long(3 + length));
    c.In.erase(c.In.begin(), c.In.begin() + long(3 + length));
    Update([](Stats& s) { ++s.FramesIn; });
    // Frames are counted even when unanswered; a packet under 4 bytes has no primitive to answer.
    if (!options_.Answer || packet.size() < 4) continue;
    // The primitive is the little-endian pair at packet bytes 2 and 3: 0x1234 is answered as
    // 0x1235, and 0xFFFF wraps to 0x0000.
    const std::uint16_t primitive = std::uint16_t((packet[2] | (packet[3] << 8)) + 1);
    packet[2] = std::uint8_t(primitive);
    packet[3] = std::uint8_t(primitive >> 8);
    // counter_ rises once per answer and only its low four bits survive the shift into the high
    // nibble: 1 gives 0x10, 16 gives 0x00.
    std::vector<std::uint8_t> frame = {kSync, std::uint8_t((packet.size() + 1) >> 8),
                                       std::uint8_t(packet.size() + 1), std::uint8_t(++counter_ << 4)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    for (const auto& r : Cut(frame)) QueueReport(c, r);
    Update([](Stats& s) { ++s.Answers; });
  }
}

// Each report is the id byte when ReportId is nonzero, then up to InLength frame bytes, the last
// report zero-padded: InLength 64 and a 130-byte frame give three reports, the third holding 2
// bytes and 62 zeros. InLength 0 gives none.
std::vector<std::vector<std::uint8_t>> HidTarget::Cut(const std::vector<std::uint8_t>& frame) const {
  std::vector<std::vector<std::uint8_t>> reports;
  const std::size_t room = options_.InLength;
  for (std::size_t at = 0; room && at < frame.size(); at += room) {
    std::vector<std::uint8_t> r;
    if (options_.ReportId) r.push_back(options_.ReportId);
    const std::size_t n = std::min(room, frame.size() - at);
    r.insert(r.end(), frame.begin() + long(at), frame.begin() + long(at + n));
    r.resize(r.size() + room - n, 0);
    reports.push_back(std::move(r));
  }
  return reports;
}

namespace {
// An input report as the connection carries it.
std::vector<std::uint8_t> InputReport(const std::vector<std::uint8_t>& report) {
  std::vector<std::uint8_t> d = {'R'};
  d.insert(d.end(), report.begin(), report.end());
  return d;
}
}  // namespace

void HidTarget::SendTo(Conn& c, const std::vector<std::uint8_t>& report) {
  // Reports keep their order: while queued ones wait, the socket counts as full.
  if (!c.Queued.empty()) return;
  const auto d = InputReport(report);
  // Sent once: a socket too full to take it loses the report.
  send(c.Fd, d.data(), d.size(), MSG_NOSIGNAL);
}

void HidTarget::Queue(Conn& c, std::vector<std::uint8_t> datagram) {
  c.Queued.push_back(std::move(datagram));
  FlushQueued(c);
}

// Stops at a full socket, leaving the front datagram for the next POLLOUT; any other send error
// drops the datagram, and the loop finds the gone client on its next recv.
void HidTarget::FlushQueued(Conn& c) {
  while (!c.Queued.empty()) {
    const auto& a = c.Queued.front();
    if (send(c.Fd, a.data(), a.size(), MSG_NOSIGNAL) < 0 && (errno == EAGAIN || errno == EINTR)) return;
    c.Queued.pop_front();  // sent, or the client is gone
  }
}

void HidTarget::SendReports(const std::vector<std::vector<std::uint8_t>>& reports) {
  // reports is captured by reference, valid because RunOnLoop returns only after the work ran;
  // unopened connections get nothing.
  RunOnLoop([&] {
    for (Conn& c : conns_)
      if (c.Opened)
        for (const auto& r : reports) SendTo(c, r);
  });
}

void HidTarget::SendFrame(const std::vector<std::uint8_t>& packet) {
  // Byte 3 is 0 here, where answers carry their counter.
  std::vector<std::uint8_t> frame = {kSync, std::uint8_t((packet.size() + 1) >> 8), std::uint8_t(packet.size() + 1),
                                     0};
  frame.insert(frame.end(), packet.begin(), packet.end());
  // Queued behind what the socket could not take yet, never dropped: a
  // frame sent right after a flood of bad reports still arrives once the
  // reader has caught up.
  const auto reports = Cut(frame);
  // Cut ran on the calling thread; the same reports are queued on every opened connection in
  // order.
  RunOnLoop([&] {
    for (Conn& c : conns_)
      if (c.Opened)
        for (const auto& r : reports) QueueReport(c, r);
  });
}

void HidTarget::QueueReport(Conn& c, const std::vector<std::uint8_t>& report) { Queue(c, InputReport(report)); }
