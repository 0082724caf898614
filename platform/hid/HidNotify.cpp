// Threads: see HidNotify.h.
#include "HidNotify.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "HidIo.h"
#include "HidReportDescriptor.h"

namespace plat {

// Rows are checked in table order, so the earliest row wins. A row with kMatchIds needs both ids
// equal; any row whose ids are both 0 matches every device of its usage page. Example: table [{0,
// 0, page 0xFF00}] and device 0x1234:0x5678 on page 0xFF00 gives 0.
int MatchHidDevice(const std::vector<HidDeviceMatch>& table, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint16_t usagePage) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const HidDeviceMatch& r = table[i];
    if (r.UsagePage != usagePage) continue;
    if ((r.Flags & HidDeviceMatch::kMatchIds) && r.VendorId == vendorId && r.ProductId == productId) return int(i);
    if (r.VendorId == 0 && r.ProductId == 0) return int(i);
  }
  return -1;
}

int MatchHidCollections(const std::vector<HidDeviceMatch>& table, std::uint16_t vendorId, std::uint16_t productId,
                        const std::vector<std::uint16_t>& usagePages, std::uint16_t* collection) {
  // best keeps the lowest row over all collections, and the strict row < best keeps the earlier
  // collection on a tie. Example: pages {0x01, 0xFF00} matching rows 3 and 1 give best 3 with
  // collection 0, then best 1 with collection 1.
  int best = -1;
  for (std::size_t c = 0; c < usagePages.size(); ++c) {
    const int row = MatchHidDevice(table, vendorId, productId, usagePages[c]);
    if (row >= 0 && (best < 0 || row < best)) {
      best = row;
      if (collection) *collection = std::uint16_t(c);
    }
  }
  return best;
}

NotifyClass HidNotifyClass() {
  NotifyClass c{HidDeviceDir(), {HidDeviceNamePrefix()}, false};
  // Change events for HID nodes let OnNotify look again at a node that could not be opened before
  // its permissions changed.
  c.ReportChanges = true;
  return c;
}

int HidNotifier::Init(std::vector<HidDeviceMatch> table, std::vector<NotifyClass> further,
                      HidNotifyCallback callback, std::unique_ptr<HidNotifier>& out, NotifyTrace trace) {
  out.reset();
  std::unique_ptr<HidNotifier> h(new HidNotifier());
  h->table_ = std::move(table);
  h->callback_ = std::move(callback);
  h->trace_ = trace;
  h->pauses_ = HidOpenRetryPausesMs();
  // The HID class is appended after `further`, so its index equals further's old size and the
  // user's classes keep their indices.
  h->hidClass_ = int(further.size());
  further.push_back(HidNotifyClass());
  // Set before the first callback can come: Init returns after the listing.
  HidNotifier* self = h.get();
  // The object does not move when ownership later passes to `out`, so the captured pointer stays
  // valid for every callback.
  const int r = DeviceNotifier::Init(
      std::move(further), [self](int kind, NotifyDeviceEntry* e) { self->OnNotify(kind, e); }, h->notifier_,
      std::move(trace));
  // On failure `out` stays empty from the reset above and h is destroyed here.
  if (r != 0) return r;
  out = std::move(h);
  return 0;
}

HidNotifier::~HidNotifier() { Terminate(); }

void HidNotifier::Terminate() {
  // Terminating before the reset lets the notifier make its last calls while this object's members
  // still exist; a second call finds notifier_ null and does nothing.
  if (notifier_) notifier_->Terminate();
  notifier_.reset();
}

void HidNotifier::Trace(const std::string& line) const {
  if (trace_) trace_(line + "\n");
}

void HidNotifier::OnNotify(int kind, NotifyDeviceEntry* entry) {
  if (!callback_) return;
  if (entry && entry->ClassIndex == hidClass_) {
    const std::string& path = entry->DevicePath;
    switch (kind) {
      case kNotifyArrived:
        // An arrival starts a fresh round, dropping any tries left from an earlier node at the
        // same path.
        rounds_.erase(path);
        Try(*entry);
        return;
      case kNotifyChanged:
        // Once told, a change is no news; while tries go on, the next one
        // is on its way.
        if (!told_.count(path) && !rounds_.count(path)) Try(*entry);
        return;
      case kNotifyDue:
        // A due event is the delayed call asked for through CallAgainMs; once the round has ended
        // it is ignored.
        if (rounds_.count(path)) Try(*entry);
        return;
      case kNotifyGone:
        told_.erase(path);
        refused_.erase(path);
        rounds_.erase(path);
        break;
      default:
        break;
    }
  }
  // Change and due events are internal to the retry logic; everything else, including every event
  // of the user's further classes, reaches the user with null info.
  if (kind == kNotifyChanged || kind == kNotifyDue) return;
  callback_(kind, entry, nullptr);
}

namespace {
std::string Failed(const char* what, int error, const std::string& path) {
  char line[64];
  std::snprintf(line, sizeof line, "HidNot: %s failed 0x%X=%u [", what, unsigned(error), unsigned(error));
  return line + path + "]";
}

std::mutex gPausesLock;
std::vector<unsigned> gPauses;  // empty: the usual ones
}  // namespace

std::vector<unsigned> HidOpenRetryPausesMs() {
  std::lock_guard<std::mutex> g(gPausesLock);
  // Each call returns a copy, so instances already started keep the pauses they took in Init.
  return gPauses.empty() ? std::vector<unsigned>{100, 200, 300, 600, 800} : gPauses;
}

void HidSetOpenRetryPausesMs(std::vector<unsigned> pauses) {
  std::lock_guard<std::mutex> g(gPausesLock);
  gPauses = std::move(pauses);
}

bool HidNotifier::Again(NotifyDeviceEntry& entry, const Round& round) const {
  // Tries already counts this failed try. With the five usual pauses, tries 1 to 5 schedule
  // another after 100, 200, 300, 600 and 800 ms, and try 6 returns false. With no pauses, the
  // first failure ends the round.
  if (round.Tries > pauses_.size()) return false;
  entry.CallAgainMs = int(pauses_[round.Tries - 1]);
  return true;
}

void HidNotifier::Tell(int kind, NotifyDeviceEntry& entry, const HidDeviceInfo& info) {
  told_.insert(entry.DevicePath);
  callback_(kind, &entry, &info);
}

void HidNotifier::Refused(NotifyDeviceEntry& entry, int error) {
  // Once for the arrival: a change of the node tries it again, and a try
  // that fails again is no news.
  if (refused_.count(entry.DevicePath)) return;
  HidAttributes a;
  std::vector<std::uint8_t> descriptor;
  HidReportLayout layout;
  // Without readable system info or a parsable descriptor, nothing is told.
  if (HidSystemInfo(entry.DevicePath, a, descriptor) != 0 ||
      !ParseReportDescriptor(descriptor.data(), descriptor.size(), layout))
    return;
  std::vector<std::uint16_t> usagePages;
  for (const auto& c : layout.Collections) usagePages.push_back(c.UsagePage);
  std::uint16_t collection = 0;
  const int row = MatchHidCollections(table_, a.VendorId, a.ProductId, usagePages, &collection);
  if (row < 0) return;  // not one of the user's: a keyboard, a mouse
  refused_.insert(entry.DevicePath);
  HidDeviceInfo info{a.VendorId, a.ProductId, 0, table_[std::size_t(row)].UserValue, collection, error};
  callback_(kHidOpenFailed, &entry, &info);
}

void HidNotifier::Try(NotifyDeviceEntry& entry) {
  const std::string path = entry.DevicePath;
  // The first try creates the round. Each exit either erases it or leaves it for the next due call
  // that Again scheduled.
  Round& r = rounds_[path];
  ++r.Tries;
  int fd = -1;
  // Once matched, a retry skips the first look and reuses the stored Info and Flags.
  if (!r.Matched) {
    // A first look, shared, to learn what the device is.
    if (const int e = HidOpenPath(path, HidShare::Shared, fd)) {
      if (Again(entry, r)) return;
      rounds_.erase(path);
      Trace(Failed("CreateFile(shared)", e, path));
      Refused(entry, e);
      return;
    }
    HidAttributes a;
    const int ae = HidGetAttributes(fd, a);
    std::vector<std::uint16_t> usagePages;
    // When the descriptor cannot be read or parsed, usagePages stays empty, no row can match, and
    // the device is dropped without a word.
    if (!ae) {
      std::vector<std::uint8_t> descriptor;
      HidReportLayout layout;
      if (HidGetReportDescriptor(fd, descriptor) == 0 &&
          ParseReportDescriptor(descriptor.data(), descriptor.size(), layout))
        for (const auto& c : layout.Collections) usagePages.push_back(c.UsagePage);
    }
    // Closed before the real open, so the shared flock of this descriptor cannot refuse an
    // exclusive open of the same node.
    HidCloseFd(fd);
    std::uint16_t collection = 0;
    const int row = ae ? -1 : MatchHidCollections(table_, a.VendorId, a.ProductId, usagePages, &collection);
    if (ae) Trace(Failed("HidD_GetAttributes", ae, path));
    if (row < 0) {
      rounds_.erase(path);
      return;
    }
    const HidDeviceMatch& m = table_[std::size_t(row)];
    r.Matched = true;
    r.Info = HidDeviceInfo{a.VendorId, a.ProductId, a.Version, m.UserValue, collection};
    r.Flags = m.Flags;
  }
  HidDeviceInfo info = r.Info;
  if (r.Flags & HidDeviceMatch::kNoOpen) {
    rounds_.erase(path);
    Tell(kHidArrived, entry, info);
    return;
  }
  const bool shared = r.Flags & HidDeviceMatch::kShared;
  int e = HidOpenPath(path, shared ? HidShare::Shared : HidShare::Exclusive, fd);
  // A failed exclusive open falls back to a shared one; Again is asked only when both fail, and
  // the error told is the shared open's.
  if (e && !shared) e = HidOpenPath(path, HidShare::Shared, fd);
  if (e && Again(entry, r)) return;
  rounds_.erase(path);
  if (e) {
    Trace(Failed("CreateFile(exclusive)", e, path));
    info.OpenError = e;
    Tell(kHidOpenFailed, entry, info);
    return;
  }
  // From here the descriptor belongs to the entry and is closed when the entry goes.
  entry.Handle = fd;
  Tell(kHidArrived, entry, info);
}

}  // namespace plat
