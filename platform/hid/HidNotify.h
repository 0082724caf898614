// Finding the HID devices of a table of wanted devices: the device-change
// notification watches the HID device directory (after any further device
// classes the user asks for); each HID device that arrives is looked at
// (ids, version, usage page), matched against the table, and opened as its
// row says. The user hears of matching devices only.
//
// Threads: Init and Terminate on the owner's thread. The user callback runs
// on the notification thread, and from Terminate on the owner's thread
// (kind 0 for each device still listed). The entry is valid only during
// the call; an open device's descriptor is in entry->Handle and is closed
// when the entry goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DeviceNotify.h"

namespace plat {

struct HidDeviceMatch {
  enum : std::uint8_t { kNoOpen = 0x01, kShared = 0x02, kMatchIds = 0x04 };
  std::uint16_t VendorId = 0;   // 0 with ProductId 0: match by usage page alone
  std::uint16_t ProductId = 0;
  std::uint8_t Flags = 0;
  std::uint16_t UsagePage = 0;  // of the device's top-level collection
  std::uint32_t UserValue = 0;  // handed back with the device
};

struct HidDeviceInfo {
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t Version = 0;
  std::uint32_t UserValue = 0;
  // The top-level collection that matched: frames use its reports.
  std::uint16_t Collection = 0;
  // Kind 3: why the last try to open it failed (an errno value).
  int OpenError = 0;
};

// The first row that matches, or -1: (ids must match, ids equal, usage page
// equal) or (row ids both 0, usage page equal).
int MatchHidDevice(const std::vector<HidDeviceMatch>& table, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint16_t usagePage);
// The same for a device with several top-level collections: it matches
// when one of them does. The first row that matches any collection, or -1;
// `collection` is set to the first collection that row matches.
int MatchHidCollections(const std::vector<HidDeviceMatch>& table, std::uint16_t vendorId, std::uint16_t productId,
                        const std::vector<std::uint16_t>& usagePages, std::uint16_t* collection);

// kind 1: a matching device arrived (opened unless its row says not to;
// info given), or a device of a further class arrived (info null); 3: a
// matching device arrived but could not be opened in any of its tries
// (OpenError says why), also one that could not be opened even to learn
// what it is, matched by what the system tells of it (HidSystemInfo;
// Version 0); 0: a device is gone;
// 2: the first listing is done (entry null).
enum HidNotifyKind : int { kHidGone = 0, kHidArrived = 1, kHidListed = 2, kHidOpenFailed = 3 };
using HidNotifyCallback = std::function<void(int kind, NotifyDeviceEntry* entry, const HidDeviceInfo* info)>;

// The HID device class: HidDeviceDir() and its device names.
NotifyClass HidNotifyClass();

// A device that cannot be opened when it arrives (or when its node changes
// while it is not known yet) is tried again after each of these pauses,
// about 2 s in all: udev may set a new node's owner and mode a moment
// later, and a device may refuse its first opens. Only the last failed try
// is traced (and, for a matching device, told as kind 3).
std::vector<unsigned> HidOpenRetryPausesMs();
// Tests: other pauses for instances started from now on; empty: the usual.
void HidSetOpenRetryPausesMs(std::vector<unsigned> pauses);

class HidNotifier {
 public:
  HidNotifier(const HidNotifier&) = delete;
  HidNotifier& operator=(const HidNotifier&) = delete;
  ~HidNotifier();  // Terminate()

  // 0 or an errno value (DeviceNotifier::Init's). The HID class comes after
  // `further`: its entries carry ClassIndex == further.size().
  static int Init(std::vector<HidDeviceMatch> table, std::vector<NotifyClass> further, HidNotifyCallback callback,
                  std::unique_ptr<HidNotifier>& out, NotifyTrace trace = {});
  // Every known device is reported gone; then nothing more is called.
  void Terminate();

 private:
  HidNotifier() = default;
  // Tries of one device: opening it to learn what it is, then (once it
  // matched) as its row says.
  struct Round {
    std::size_t Tries = 0;
    bool Matched = false;
    HidDeviceInfo Info;
    std::uint8_t Flags = 0;
  };
  void OnNotify(int kind, NotifyDeviceEntry* entry);
  void Try(NotifyDeviceEntry& entry);
  // A failed try: true when another follows (asked of the notification).
  bool Again(NotifyDeviceEntry& entry, const Round& round) const;
  void Tell(int kind, NotifyDeviceEntry& entry, const HidDeviceInfo& info);
  // The last try of a first look failed: a device the system names as one
  // of the table (by what it tells without an open) is told as kind 3.
  void Refused(NotifyDeviceEntry& entry, int error);
  void Trace(const std::string& line) const;

  std::vector<HidDeviceMatch> table_;
  int hidClass_ = 0;
  HidNotifyCallback callback_;
  NotifyTrace trace_;
  std::unique_ptr<DeviceNotifier> notifier_;
  // Paths of listed HID devices the user was told of (kinds 1 and 3);
  // notification thread only. One not told is looked at again when its
  // node changes (a first look that udev's permissions had not yet let in),
  // unless its tries still go on.
  std::set<std::string> told_;
  // Paths of listed HID devices told as kind 3 after their first look
  // failed: notification thread only. Such a device is still looked at
  // again when its node changes, but told no second time.
  std::set<std::string> refused_;
  // Listed HID devices whose tries go on, by path: notification thread
  // only. A change meanwhile starts no second open.
  std::map<std::string, Round> rounds_;
  std::vector<unsigned> pauses_;
};

}  // namespace plat
