// A simulated HID target: publishes one device as a SOCK_SEQPACKET socket
// in a directory (as the HID layer finds it through QUAYHOLD_HID_DIR),
// answers its ids, version and report descriptor, and plays the target on
// it: every Lumo frame that comes in output reports is answered (primitive
// + 1) in input reports. Each output report is answered with a Written
// datagram once it is taken (or refused, while the device is wedged),
// carrying the write's number when the client numbers its writes; as a
// USB handshake, that answer is never lost to a full socket (unless a test
// has it lost or held back), while input reports that find the client's
// socket full are (as a device's full input queue). It
// can be unplugged and plugged again, killed (its node stays, dead, until
// it is plugged again over it), held exclusively by "another program",
// wedged, and made to send a burst of reports. Beside its node it gives
// what sysfs gives of a hidraw node without opening it: DIR/.NAME.device/
// holds `uevent` (HID_ID=bus:vendor:product) and `report_descriptor`.
// Opens can be refused as busy (held) or as a refused permission (denied),
// which a test run as root cannot get from file modes.
// Its wire is the one HidIo.h describes; it is written here on its own so
// that the layer's side is tested against an independent peer.
//
// Threads: one serving thread; the public methods may be called from any
// thread and run their work on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Watched.h"

struct HidTargetOptions {
  std::string Dir;
  std::string Name = "hid0";
  std::uint16_t VendorId = 0x1234, ProductId = 0x5678, Version = 0x0100;
  std::uint16_t UsagePage = 0xFF58;
  std::uint16_t InLength = 64;   // report data bytes, without the id byte
  std::uint16_t OutLength = 64;
  std::uint8_t ReportId = 0;     // 0: the descriptor declares no ids
  bool Held = false;             // another program holds it exclusively
  bool Denied = false;           // every open is refused: permission denied
  bool Answer = true;            // answer frames
  bool Plugged = true;           // published at start
  int OpenLimit = -1;            // opens granted before every later one is refused; -1 no limit
  // Opens refused by their number (from 0, of every open asked for), as a
  // device that is not ready for its first ones.
  std::set<int> RefuseOpens;
  // In-process: runs on the serving thread when an open is refused, before
  // the client hears it (refusals counted from 1).
  std::function<void(int refusals)> OnRefusal;
  bool NumberedWrites = true;    // false: an older device, which neither offers nor takes numbered writes
  // In place of the one HidTargetDescriptor builds (several collections,
  // say); InLength, OutLength and ReportId then describe the reports that
  // carry frames.
  std::vector<std::uint8_t> Descriptor;
};

// The report descriptor these options describe: one application
// collection on the usage page with one input and one output report of
// 8-bit fields.
std::vector<std::uint8_t> HidTargetDescriptor(const HidTargetOptions& o);

const char* HidTargetUsage();
bool ParseHidTargetOptions(const std::vector<std::string>& args, HidTargetOptions& out, std::string& error);

class HidTarget {
 public:
  struct Stats {
    int Opens = 0, Refused = 0, ReportsIn = 0, BadReports = 0, FramesIn = 0, Answers = 0, WritesRefused = 0;
    int WriteAnswersLost = 0;
    std::vector<std::vector<std::uint8_t>> Reports;  // every output report as received, id byte first
  };

  ~HidTarget() { Stop(); }
  bool Start(const HidTargetOptions& options);
  void Stop();

  std::string Path() const { return options_.Dir + "/" + options_.Name; }
  // Publish / withdraw the device; unplugging drops every connection.
  bool Plug();
  void Unplug();
  // Ends as a killed device program would: every connection drops and
  // reports not yet read are lost, but the node stays where it was. Plug
  // then starts it again over the same node. Runs between two reports,
  // never within one.
  void Kill();
  void Hold(bool held);
  void Deny(bool denied);
  // Wedged: every output report is refused (and not read as frame bytes).
  void Wedge(bool wedged);
  // The Written answers to the next `count` output reports are lost (the
  // reports themselves are taken as ever).
  void LoseWriteAnswers(int count);
  // Held: Written answers are kept back (the reports are taken as ever);
  // released, those kept back go out in order, late, before any later one.
  void HoldWriteAnswers(bool held);
  // Sends raw input reports (each as a hidraw node gives it) to every open
  // connection, back to back; a report a full socket cannot take is lost,
  // as a hidraw node loses reports its reader does not keep up with.
  void SendReports(const std::vector<std::vector<std::uint8_t>>& reports);
  // Frames `packet` and sends it in input reports to every connection;
  // unlike SendReports, reports a full socket cannot take yet wait for room.
  void SendFrame(const std::vector<std::uint8_t>& packet);
  // Input reports that carry `frame` bytes, zero-padded (as the target sends them).
  std::vector<std::vector<std::uint8_t>> Cut(const std::vector<std::uint8_t>& frame) const;

  Stats Snapshot() { return stats_.Snapshot(); }
  bool WaitUntil(const std::function<bool(const Stats&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return stats_.WaitUntil(pred, limit);
  }

 private:
  struct Conn {
    int Fd = -1;
    bool Opened = false, Exclusive = false;
    std::vector<std::uint8_t> In;  // frame bytes not yet parsed
    // Write answers and frame reports the full socket could not take yet,
    // oldest first.
    std::deque<std::vector<std::uint8_t>> Queued;
    std::deque<std::vector<std::uint8_t>> HeldAnswers;  // while answers are held
  };
  void Loop();
  void RunOnLoop(std::function<void()> work);
  bool PlugNow();
  void UnplugNow();
  // DIR/.NAME.device: what the system tells of the node without opening it.
  std::string SystemDir() const { return options_.Dir + "/." + options_.Name + ".device"; }
  bool WriteSystemFiles() const;
  void RemoveSystemFiles() const;
  void OnDatagram(Conn& c, const std::uint8_t* d, std::size_t n);
  void OnFrameBytes(Conn& c);
  void SendTo(Conn& c, const std::vector<std::uint8_t>& report);  // dropped when the socket is full
  void QueueReport(Conn& c, const std::vector<std::uint8_t>& report);  // waits for room
  void Queue(Conn& c, std::vector<std::uint8_t> datagram);  // after what waits, in order
  void AnswerWrite(Conn& c, std::vector<std::uint8_t> written);  // lost, held or queued
  void FlushQueued(Conn& c);
  template <class F>
  void Update(F f) {
    stats_.Update(f);
  }

  HidTargetOptions options_;
  std::vector<std::uint8_t> descriptor_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd: work queued or stop
  std::vector<Conn> conns_;
  std::uint8_t counter_ = 0;
  int opensAsked_ = 0, refusals_ = 0;
  bool stop_ = false;
  bool wedged_ = false;
  int loseAnswers_ = 0;
  bool holdAnswers_ = false;
  std::thread thread_;

  std::mutex workLock_;
  std::condition_variable workDone_;
  std::deque<std::function<void()>> work_;
  std::uint64_t queued_ = 0, finished_ = 0;

  qhtest::Watched<Stats> stats_;
};
