// Threads: see ChannelHost.h.
#include "ChannelHost.h"

#include <memory>

ChannelHost::ChannelHost() : server_(*this) { loop_ = std::thread([this] { Loop(); }); }

ChannelHost::~ChannelHost() {
  Stop();
  {
    std::lock_guard<std::mutex> g(queueLock_);
    quitLoop_ = true;
  }
  queueCv_.notify_all();
  loop_.join();
}

int ChannelHost::Start(const std::string& name) {
  std::lock_guard<std::mutex> g(stateLock_);
  const int r = server_.Start(name);
  running_ = r == 0;
  return r;
}

void ChannelHost::Stop() {
  HoldTransportLayerAnswers(false);
  std::lock_guard<std::mutex> g(stateLock_);
  running_ = false;
  server_.Stop();
}

void ChannelHost::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    queue_.push_back(std::move(work));
  }
  queueCv_.notify_one();
}

void ChannelHost::Loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> g(queueLock_);
      queueCv_.wait(g, [this] { return quitLoop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void ChannelHost::Count(int Counters::*field) {
  {
    std::lock_guard<std::mutex> g(countersLock_);
    ++(counters_.*field);
  }
  countersCv_.notify_all();
}

bool ChannelHost::WaitUntil(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(countersLock_);
  return countersCv_.wait_for(g, limit, [&] { return pred(counters_); });
}

ChannelHost::Counters ChannelHost::Snapshot() {
  std::lock_guard<std::mutex> g(countersLock_);
  return counters_;
}

void ChannelHost::PostTxKick() {
  // One pending kick is enough: the router drains every channel.
  if (txKickPending_.exchange(true)) return;
  Post([this] {
    txKickPending_ = false;
    Count(&Counters::TxKicks);
    Route();
  });
}

void ChannelHost::Route() {
  std::lock_guard<std::mutex> g(stateLock_);
  if (!running_) return;
  std::vector<std::uint8_t> packet(VORN_MAX_DOWNLINK_PACKET);
  std::uint32_t len = 0;
  VornProgramIdType from = 0;
  while (server_.GetPacket(packet.data(), &len, &from) == 0) {
    const VornProgramIdType to = packet[0];
    bool placed = false;
    if (to == VORN_PID_BROADCAST) {
      for (int id = 0; id <= 253; ++id) placed |= server_.PutPacket(packet.data(), len, id) == 0;
    } else {
      placed = server_.PutPacket(packet.data(), len, to) == 0;
    }
    Count(placed ? &Counters::Routed : &Counters::Dropped);
  }
}

void ChannelHost::PostClientConnected(VornProgramIdType, int) { Count(&Counters::Connected); }
void ChannelHost::PostClientDisconnected(VornProgramIdType, int) { Count(&Counters::Disconnected); }
void ChannelHost::PostQuit() {
  Post([this] {
    Count(&Counters::Quits);
    Stop();
  });
}

void ChannelHost::HoldTransportLayerAnswers(bool hold) {
  std::vector<std::shared_ptr<VornTlRequest>> release;
  {
    std::lock_guard<std::mutex> g(tlLock_);
    holdTl_ = hold;
    if (!hold) release.swap(heldTl_);
  }
  for (auto& r : release) Answer(r);
}

void ChannelHost::PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) {
  Post([this, request] {
    {
      std::lock_guard<std::mutex> g(tlLock_);
      if (holdTl_) {
        heldTl_.push_back(request);
        return;
      }
    }
    Answer(request);
  });
}

void ChannelHost::Answer(const std::shared_ptr<VornTlRequest>& request) {
  std::lock_guard<std::mutex> g(tlLock_);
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

VornTlIdType ChannelHost::TlId() {
  std::lock_guard<std::mutex> g(tlLock_);
  return tlId_;
}

bool ChannelHost::ClientGetServerVersion(VornVersionInfoType* version) {
  *version = {2, 12, 0, 0};
  return true;
}
