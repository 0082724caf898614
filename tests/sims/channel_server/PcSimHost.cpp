// Threads: see PcSimHost.h.
#include "PcSimHost.h"

#include <array>
#include <vector>

// The host is handed to server_ as *this before either thread starts, and ClientPid is set before
// the threads can read it; both threads then sleep on cv_ until kicked, asked to quit or ending.
PcSimHost::PcSimHost(VornTlIdType tlId, std::uint32_t clientPid) : server_(*this), tlId_(tlId) {
  tlParams_.ClientPid = clientPid;
  router_ = std::thread([this] { RouterLoop(); });
  house_ = std::thread([this] { HouseLoop(); });
}

// Setting ending_ under lock_ ends both loops and any Deliver retry wait; the threads are joined
// first, so the final Stop runs with no thread still touching server_.
PcSimHost::~PcSimHost() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ending_ = true;
  }
  cv_.notify_all();
  router_.join();
  house_.join();
  Stop();
}

// running_ changes only under stateLock_, together with the server, so a thread that sees it true
// under that lock reaches a started server.
int PcSimHost::Start(const std::string& name) {
  std::lock_guard<std::mutex> g(stateLock_);
  const int r = server_.Start(name);
  running_ = r == 0;
  return r;
}

void PcSimHost::Stop() {
  std::lock_guard<std::mutex> g(stateLock_);
  running_ = false;
  server_.Stop();
}

// quitDone_ is never reset, so after the first completed quit every later call returns true at
// once.
bool PcSimHost::WaitForQuit(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return cv_.wait_for(g, limit, [this] { return quitDone_; });
}

VornTlIdType PcSimHost::TlId() {
  std::lock_guard<std::mutex> g(lock_);
  return tlId_;
}

std::uint32_t PcSimHost::ClientPid() {
  std::lock_guard<std::mutex> g(lock_);
  return tlParams_.ClientPid;
}

std::uint64_t PcSimHost::Routed() {
  std::lock_guard<std::mutex> g(lock_);
  return routed_;
}

std::uint64_t PcSimHost::Dropped() {
  std::lock_guard<std::mutex> g(lock_);
  return dropped_;
}

void PcSimHost::PostTxKick() {
  {
    std::lock_guard<std::mutex> g(lock_);
    kick_ = true;
  }
  cv_.notify_all();
}

void PcSimHost::PostQuit() {
  // The server thread cannot stop its own server: the housekeeping thread does.
  {
    std::lock_guard<std::mutex> g(lock_);
    quitRequested_ = true;
  }
  cv_.notify_all();
}

// A query (Set false) answers with the current transport and its parameters; a set with an id
// above VORN_TL_USB_HID is refused and leaves both as they were.
void PcSimHost::PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) {
  // Nothing to open here, so the answer is immediate.
  std::lock_guard<std::mutex> g(lock_);
  if (!request->Set) {
    request->Complete(0, tlId_, &tlParams_);
    return;
  }
  if (request->TlId > VORN_TL_USB_HID) {
    request->Complete(VORN_ERROR_INVALID_TL);
    return;
  }
  tlId_ = request->TlId;
  tlParams_ = request->Params;
  request->Complete(0);
}

bool PcSimHost::ClientGetServerVersion(VornVersionInfoType* version) {
  *version = {2, 12, 1, 0};
  return true;
}

// At most 10 tries, 100 ms apart, so about a second per packet. stateLock_ is let go before lock_
// is taken. A broadcast goes to ids 0 to 253 and counts as placed whatever each put returns.
bool PcSimHost::Deliver(const std::uint8_t* packet, std::uint32_t len, VornProgramIdType to) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    {
      std::lock_guard<std::mutex> g(stateLock_);
      if (!running_) return false;
      if (to == VORN_PID_BROADCAST) {
        for (int id = 0; id <= 253; ++id) server_.PutPacket(packet, len, static_cast<VornProgramIdType>(id));
        return true;
      }
      if (server_.PutPacket(packet, len, to) == 0) return true;
    }
    std::unique_lock<std::mutex> g(lock_);
    if (cv_.wait_for(g, std::chrono::milliseconds(100), [this] { return ending_; })) return false;
  }
  return false;
}

// kick_ is a flag, not a count: several kicks give one wake, and the inner loop then drains every
// queued packet.
void PcSimHost::RouterLoop() {
  std::vector<std::uint8_t> packet(VORN_MAX_DOWNLINK_PACKET);
  for (;;) {
    {
      std::unique_lock<std::mutex> g(lock_);
      cv_.wait(g, [this] { return kick_ || ending_; });
      if (ending_) return;
      kick_ = false;
    }
    for (;;) {
      std::uint32_t len = 0;
      VornProgramIdType from = 0;
      {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!running_ || server_.GetPacket(packet.data(), &len, &from) != 0) break;
      }
      VornTlIdType tl;
      std::uint32_t simPid;
      {
        std::lock_guard<std::mutex> g(lock_);
        tl = tlId_;
        simPid = tlParams_.ClientPid;
      }
      bool placed = false;
      // Loopback sends to the id in byte 0, and an empty packet there is dropped. PC simulation
      // with simPid 5: a packet from 5 goes to its byte 0, one from 3 goes to 5.
      if (len > 0 && (tl == VORN_TL_LOOPBACK || (tl == VORN_TL_PC_SIMULATION && from == simPid)))
        placed = Deliver(packet.data(), len, packet[0]);
      else if (tl == VORN_TL_PC_SIMULATION)
        placed = Deliver(packet.data(), len, static_cast<VornProgramIdType>(simPid));
      std::lock_guard<std::mutex> g(lock_);
      ++(placed ? routed_ : dropped_);
    }
  }
}

// Besides quits, the loop wakes at least once a second to check the clients while the server runs.
void PcSimHost::HouseLoop() {
  std::array<VornClientStatsType, VORN_MAX_PROGRAMS> stats{};
  for (;;) {
    {
      std::unique_lock<std::mutex> g(lock_);
      cv_.wait_for(g, std::chrono::seconds(1), [this] { return ending_ || quitRequested_; });
      if (ending_) return;
      if (quitRequested_) {
        quitRequested_ = false;
        // lock_ is let go before Stop takes stateLock_, so this thread never holds both locks at
        // once, as the router never does.
        g.unlock();
        Stop();
        g.lock();
        quitDone_ = true;
        cv_.notify_all();
        continue;
      }
    }
    std::lock_guard<std::mutex> g(stateLock_);
    if (running_) server_.CheckClients(stats);
  }
}
