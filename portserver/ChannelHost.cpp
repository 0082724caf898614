// Threads: see ChannelHost.h.
#include "ChannelHost.h"

#include <memory>
#include <string>

// Starts the loop thread at once; it runs until the destructor sets quitLoop_. ClientPid is kept
// in tlParams_, where OpenRouter reads it for a PC-simulation router.
ChannelHost::ChannelHost(VornTlIdType tlId, std::uint32_t clientPid) : server_(*this), tlId_(tlId) {
  tlParams_.ClientPid = clientPid;
  loop_ = std::thread([this] { Loop(); });
}

// Closes the old router and opens one for the current transport layer. The old router is taken out
// under routerLock_ but closed outside it, so PostTxKick on the server thread never waits on a
// Close.
void ChannelHost::OpenRouter() {
  std::unique_ptr<LoopbackRouter> old;
  {
    std::lock_guard<std::mutex> g(routerLock_);
    old = std::move(router_);
  }
  if (old) old->Close();
  VornTlIdType id;
  std::uint32_t pid;
  LoopbackRouter::Now now;
  {
    std::lock_guard<std::mutex> g(tlLock_);
    id = tlId_;
    pid = tlParams_.ClientPid;
    now = routerClock_;
  }
  // Any other layer leaves router_ empty, so PostTxKick only counts and client packets stay in
  // their channels.
  if (id != VORN_TL_LOOPBACK && id != VORN_TL_PC_SIMULATION) return;
  // The new router is opened and kicked before it is published, so nothing kicks it through
  // router_ until it is ready.
  auto fresh = std::make_unique<LoopbackRouter>(*this, id == VORN_TL_PC_SIMULATION, pid, std::move(now));
  fresh->Open();
  fresh->TxKick();  // packets that waited for a router
  std::lock_guard<std::mutex> g(routerLock_);
  router_ = std::move(fresh);
}

// Stop comes first so no router or server is left running. The loop then drains any work still
// queued before it ends (see Loop), and that work may call Stop again.
ChannelHost::~ChannelHost() {
  Stop();
  {
    std::lock_guard<std::mutex> g(queueLock_);
    quitLoop_ = true;
  }
  queueCv_.notify_all();
  loop_.join();
}

// The lock order is lifeLock_ then stateLock_, as in Stop. OpenRouter runs with both held and
// takes only routerLock_ and tlLock_.
int ChannelHost::Start(const std::string& name) {
  std::lock_guard<std::mutex> life(lifeLock_);
  std::lock_guard<std::mutex> g(stateLock_);
  const int r = server_.Start(name);
  // A second start fails without stopping the running server.
  if (r != 0) return r;
  running_ = true;
  OpenRouter();
  return r;
}

void ChannelHost::Stop() {
  // Held requests are released before lifeLock_ is taken, because Answer takes lifeLock_ itself.
  // Releasing them afterwards would lock that non-recursive mutex twice on the same thread.
  HoldTransportLayerAnswers(false);
  std::lock_guard<std::mutex> life(lifeLock_);
  {
    std::lock_guard<std::mutex> g(stateLock_);
    running_ = false;
    server_.Stop();
  }
  std::unique_ptr<LoopbackRouter> old;
  {
    std::lock_guard<std::mutex> g(routerLock_);
    old = std::move(router_);
  }
  if (old) old->Close();
}

void ChannelHost::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    queue_.push_back(std::move(work));
  }
  queueCv_.notify_one();
}

// Returns only when quitLoop_ is set and the queue is empty. For example, with two items queued at
// quit, both still run. Work runs outside queueLock_, so it may Post again.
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

// field names one counter; for example, &Counters::Routed increments counters_.Routed. Every
// waiter is woken to re-check its predicate.
void ChannelHost::Count(int Counters::*field) {
  {
    std::lock_guard<std::mutex> g(countersLock_);
    ++(counters_.*field);
  }
  countersCv_.notify_all();
}

// Returns pred's last result, which is false when the limit passed first.
bool ChannelHost::WaitUntil(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(countersLock_);
  return countersCv_.wait_for(g, limit, [&] { return pred(counters_); });
}

void ChannelHost::LogMessage(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(countersLock_);
    counters_.Messages.push_back({std::chrono::steady_clock::now(), text});
  }
  countersCv_.notify_all();
}

ChannelHost::Counters ChannelHost::Snapshot() {
  std::lock_guard<std::mutex> g(countersLock_);
  return counters_;
}

// The kick is counted even when no router exists.
void ChannelHost::PostTxKick() {
  // The router is woken directly: one thread hop fewer than a posted kick.
  Count(&Counters::TxKicks);
  std::lock_guard<std::mutex> g(routerLock_);
  if (router_) router_->TxKick();
}

int ChannelHost::LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) {
  int r = 1;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    // A stopped server refuses the packet without counting it as dropped.
    if (!running_) return 1;
    r = server_.PutPacketTo(packet, length, destination);
  }
  Count(r == 0 ? &Counters::Routed : &Counters::Dropped);
  return r;
}

// The router runs on the server thread: the server runs while that thread
// does, and the state lock must not be taken there (Stop holds it while it
// waits for the thread).
bool ChannelHost::AttachRouter(VornRouteHook* hook) {
  server_.SetRouteHook(hook);
  return true;
}

// Like RouteToClient, this runs on the server thread and so takes no stateLock_.
int ChannelHost::RoutePeek(VornPeekedPacket* out, const std::bitset<256>& passBy) {
  return server_.PeekPacket(out, &passBy);
}

int ChannelHost::RoutePeekOf(VornProgramIdType source, VornPeekedPacket* out) {
  return server_.PeekPacketOf(source, out);
}

void ChannelHost::RouteTake(const VornPeekedPacket& p) { server_.TakePacket(p); }

int ChannelHost::RouteToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                               bool* noRoom) {
  const int r = server_.PutPacketTo(packet, length, destination, 1, noRoom, true);
  Count(r == 0 ? &Counters::Routed : &Counters::Dropped);
  return r;
}

int ChannelHost::LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) {
  std::lock_guard<std::mutex> g(stateLock_);
  if (!running_) return 1;
  return server_.GetPacket(buffer, length, source);
}

void ChannelHost::PostClientConnected(VornProgramIdType, int) { Count(&Counters::Connected); }
void ChannelHost::PostClientDisconnected(VornProgramIdType, int) { Count(&Counters::Disconnected); }
void ChannelHost::PostQuit() {
  // Stop runs on the loop thread rather than on the caller's.
  Post([this] {
    Count(&Counters::Quits);
    Stop();
  });
}

void ChannelHost::SetRouterClock(LoopbackRouter::Now now) {
  std::lock_guard<std::mutex> g(tlLock_);
  server_.SetClock(now);
  routerClock_ = std::move(now);
}

// While held, requests gather in heldTl_. On release they are answered outside tlLock_, which
// Answer takes itself.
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
  {
    std::lock_guard<std::mutex> g(tlLock_);
    // A request that doesn't set anything only reads the current layer and parameters.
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
  }
  // Start and Stop change running_ under lifeLock_ as well.
  {
    // lifeLock_ keeps Start and Stop from changing running_ between this check and OpenRouter.
    std::lock_guard<std::mutex> life(lifeLock_);
    if (running_) OpenRouter();
  }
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
