// Threads: see HidNotify.h.
#include "HidNotify.h"

#include <cstdio>
#include <cstring>

#include "HidIo.h"
#include "HidReportDescriptor.h"

namespace plat {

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
  h->hidClass_ = int(further.size());
  further.push_back(HidNotifyClass());
  // Set before the first callback can come: Init returns after the listing.
  HidNotifier* self = h.get();
  const int r = DeviceNotifier::Init(
      std::move(further), [self](int kind, NotifyDeviceEntry* e) { self->OnNotify(kind, e); }, h->notifier_,
      std::move(trace));
  if (r != 0) return r;
  out = std::move(h);
  return 0;
}

HidNotifier::~HidNotifier() { Terminate(); }

void HidNotifier::Terminate() {
  if (notifier_) notifier_->Terminate();
  notifier_.reset();
}

void HidNotifier::Trace(const std::string& line) const {
  if (trace_) trace_(line + "\n");
}

void HidNotifier::OnNotify(int kind, NotifyDeviceEntry* entry) {
  if (!callback_) return;
  const bool hid = entry && entry->ClassIndex == hidClass_;
  if (hid && (kind == kNotifyArrived || (kind == kNotifyChanged && !told_.count(entry->DevicePath)))) {
    Arrived(*entry);
    return;
  }
  if (kind == kNotifyChanged) return;
  if (hid && kind == kNotifyGone) told_.erase(entry->DevicePath);
  callback_(kind, entry, nullptr);
}

namespace {
std::string Failed(const char* what, int error, const std::string& path) {
  char line[64];
  std::snprintf(line, sizeof line, "HidNot: %s failed 0x%X=%u [", what, unsigned(error), unsigned(error));
  return line + path + "]";
}
}  // namespace

void HidNotifier::Arrived(NotifyDeviceEntry& entry) {
  // A first look, shared, to learn what the device is.
  int fd = -1;
  if (const int e = HidOpenPath(entry.DevicePath, HidShare::Shared, fd)) {
    Trace(Failed("CreateFile(shared)", e, entry.DevicePath));
    return;
  }
  HidAttributes a;
  const int ae = HidGetAttributes(fd, a);
  std::vector<std::uint16_t> usagePages;
  if (!ae) {
    std::vector<std::uint8_t> descriptor;
    HidReportLayout layout;
    if (HidGetReportDescriptor(fd, descriptor) == 0 &&
        ParseReportDescriptor(descriptor.data(), descriptor.size(), layout))
      for (const auto& c : layout.Collections) usagePages.push_back(c.UsagePage);
  }
  HidCloseFd(fd);
  if (ae) {
    Trace(Failed("HidD_GetAttributes", ae, entry.DevicePath));
    return;
  }
  std::uint16_t collection = 0;
  const int row = MatchHidCollections(table_, a.VendorId, a.ProductId, usagePages, &collection);
  if (row < 0) return;
  const HidDeviceMatch& m = table_[std::size_t(row)];
  const HidDeviceInfo info{a.VendorId, a.ProductId, a.Version, m.UserValue, collection};
  told_.insert(entry.DevicePath);
  if (m.Flags & HidDeviceMatch::kNoOpen) {
    callback_(kHidArrived, &entry, &info);
    return;
  }
  int e = HidOpenPath(entry.DevicePath, (m.Flags & HidDeviceMatch::kShared) ? HidShare::Shared : HidShare::Exclusive,
                      fd);
  if (e && !(m.Flags & HidDeviceMatch::kShared)) e = HidOpenPath(entry.DevicePath, HidShare::Shared, fd);
  if (e) {
    Trace(Failed("CreateFile(exclusive)", e, entry.DevicePath));
    callback_(kHidOpenFailed, &entry, &info);
    return;
  }
  entry.Handle = fd;
  callback_(kHidArrived, &entry, &info);
}

}  // namespace plat
