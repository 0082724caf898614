// Threads: see VornServer.h. lock_ guards the channel records, the program-id
// table and the cursor; it is never held while waiting or sleeping, and the
// packet calls wake their peers only after leaving it. hookLock_ is taken
// before lock_, never after.
#include "VornServer.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "Files.h"
#include "VornNames.h"

namespace {

// Checks the server's own invariants; a failure is a programming error.
#define VORN_ASSERT(expr) assert(expr)


// The server whose thread is inside a routing pass on this thread: its
// PutPacket calls leave committing to the end of the pass.
thread_local const VornServer* tRoutingServer = nullptr;

VornChannelType* channelArea(void* shm, int i) {
  return reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(shm) + VORN_SHM_HEADER_SIZE +
                                            static_cast<std::size_t>(i) * VORN_CHANNEL_SIZE);
}

void storeActive(VornChannelType* c, std::uint32_t v) {
  std::atomic_ref<std::uint32_t>(c->Active).store(v, std::memory_order_release);
}

}  // namespace

void VornTlRequest::Complete(int result, VornTlIdType tlId, const VornTlParametersType* params) {
  std::lock_guard<std::mutex> g(mutex_);
  result_ = result;
  outTlId_ = tlId;
  if (params) outParams_ = *params;
  completed_ = true;
  done_.notify_all();
}

bool VornTlRequest::WaitFor(std::chrono::milliseconds limit, int* result, VornTlIdType* tlId,
                            VornTlParametersType* params) {
  std::unique_lock<std::mutex> g(mutex_);
  if (!done_.wait_for(g, limit, [this] { return completed_; })) return false;
  *result = result_;
  *tlId = outTlId_;
  *params = outParams_;
  return true;
}

int VornServer::Start(const std::string& name) {
  startFailure_.clear();
  startAdvice_.clear();
  if (shm_.valid()) return VORN_ERROR_RESOURCE_CONFLICT;
  const SpinMode spin = spinMode_ != SpinMode::Off && ProcessorsToSpare() ? spinMode_ : SpinMode::Off;
  spinGate_ = SpinGate(spin);
  if (int bad = VornCheckServerName(name)) {
    startFailure_ = VornServerNameProblem(name);
    return bad;
  }
  if (std::string why; !plat::namespaceUsable(&why)) {
    startFailure_ = "The directory of the named objects, " + plat::namespaceDir() + ", cannot be used: " + why;
    return VORN_ERROR_RESOURCE_CONFLICT;
  }
  name_ = name;
  stopEvent_.reset();
  answeredAny_ = false;

  auto fail = [this] {
    Stop();
    return VORN_ERROR_RESOURCE_CONFLICT;
  };
  if (const plat::Err e = plat::SharedMemory::create(name_, VORN_SHM_SIZE, shm_); e != plat::Err::Ok) {
    // The memory is a file of the namespace directory: a file size limit
    // (a shell's or a service's) below it refuses the file, as a full
    // /dev/shm does, and only the limit's owner can lift it.
    const std::uint64_t bytes = plat::SharedMemory::fileBytes(VORN_SHM_SIZE);
    const std::uint64_t limit = plat::fileSizeLimit();
    const bool limited = e == plat::Err::NoMemory && limit < bytes;
    if (e != plat::Err::Exists)
      startFailure_ = std::string("The shared memory cannot be created in ") + plat::namespaceDir() + " (" +
                      (limited                     ? "file too large"
                       : e == plat::Err::NoMemory ? "out of memory or space"
                                                   : plat::errName(e)) +
                      ")";
    if (limited)
      startAdvice_ = "The file size limit of the server (ulimit -f) is " + std::to_string(limit) +
                     " bytes, less than the " + std::to_string(bytes) +
                     " bytes of its shared memory: raise the limit (ulimit -f unlimited) and start it again";
    return fail();
  }
  // The memory is the name's gate: it is refused while a server lives (or
  // the clients of a stopped one still hold it), and replaced when its server
  // died under its clients. Whoever holds it owns the name, so the other
  // objects are made afresh even where a dead server's clients still hold
  // them: they keep the old ones and find their connection broken.
  if (plat::NamedMutex::create(VornObjectName(name_, "_CLMUT"), true, clientMutex_, true) != plat::Err::Ok)
    return fail();
  if (plat::Event::recreate(VornObjectName(name_, "_CRQEV"), true, false, requestEvent_) != plat::Err::Ok)
    return fail();
  if (plat::Event::recreate(VornObjectName(name_, "_SRSPEV"), true, false, responseEvent_) != plat::Err::Ok)
    return fail();
  for (int i = 0; i < VORN_MAX_PROGRAMS; ++i) {
    Channel& c = channels_[i];
    c = Channel{};
    c.Shared = channelArea(shm_.data(), i);
    c.ChannelIndex = static_cast<std::uint32_t>(i);
    VornInitChannelBuffers(c.Shared);
    if (plat::Event::recreate(VornChannelEventName(name_, "UL_FSE", i), true, false, c.UlFreeSpaceEvent) !=
            plat::Err::Ok ||
        plat::Event::recreate(VornChannelEventName(name_, "DL_FSE", i), true, false, c.DlFreeSpaceEvent) !=
            plat::Err::Ok ||
        plat::Event::recreate(VornChannelEventName(name_, "UL_DIE", i), true, false, c.UlDataInEvent) !=
            plat::Err::Ok ||
        plat::Event::recreate(VornChannelEventName(name_, "DL_DIE", i), true, false, c.DlDataInEvent) !=
            plat::Err::Ok)
      return fail();
  }
  pidTable_.fill(nullptr);
  cursor_ = 0;
  // Release: a client that reads the version sees every channel initialised.
  std::atomic_ref<std::uint32_t>(Header()->Version).store(VORN_SHM_VERSION, std::memory_order_release);
  // Without its thread the server sets every event itself.
  if (spin != SpinMode::Off) waker_.Start(spin);
  try {
    thread_ = StartThread([this] { ServerThread(); });
  } catch (const std::exception&) {
    startFailure_ = "The server thread cannot be started";
    return fail();  // also releases the client mutex, held since its creation
  }
  clientMutex_.unlock();
  return 0;
}

void VornServer::Stop() {
  if (thread_.joinable()) {
    stopEvent_.set();
    thread_.join();
  }
  waker_.Stop();  // sets what the server thread left it, while the events exist
  {
    std::lock_guard<std::mutex> g(lock_);
    for (Channel& c : channels_) {
      if (c.Shared) {
        storeActive(c.Shared, 0);
        // Waiting clients wake and find the connection broken.
        c.UlDataInEvent.set();
        c.DlFreeSpaceEvent.set();
      }
      c = Channel{};
    }
    pidTable_.fill(nullptr);
  }
  shm_.close();
  clientMutex_.close();
  requestEvent_.close();
  responseEvent_.close();
}

void VornServer::ServerThread() {
  // What the wait list holds changes from one wait to the next: every
  // channel's down-link data, the free space of the up-links the server
  // waits for, the request, the stop and the own wake. The order is the
  // priority: packets first, as before.
  enum : int { kDataIn = 0, kRoom = 100, kRequest = 200, kStop = 201, kWake = 202 };
  std::vector<plat::Event*> waits;
  std::vector<int> what;
  bool busy = false;
  for (;;) {
    waits.clear();
    what.clear();
    {
      std::lock_guard<std::mutex> g(lock_);
      // Only connected channels: every event waited on costs each sleep a
      // registration in a word the clients share, and the kernel a futex.
      for (int i = 0; i < VORN_MAX_PROGRAMS; ++i) {
        if (channels_[i].State != kConnected) continue;
        waits.push_back(&channels_[i].DlDataInEvent);
        what.push_back(kDataIn + i);
      }
      for (int i = 0; i < VORN_MAX_PROGRAMS; ++i) {
        const bool watch = WantsRoom(channels_[i]);
        watchingRoom_[i].store(watch, std::memory_order_relaxed);
        if (!watch) continue;
        waits.push_back(&channels_[i].UlFreeSpaceEvent);
        what.push_back(kRoom + i);
      }
    }
    for (auto [e, w] : {std::pair{&requestEvent_, int(kRequest)}, {&stopEvent_, int(kStop)}, {&wake_, int(kWake)}}) {
      waits.push_back(e);
      what.push_back(w);
    }
    std::uint32_t timeout = plat::kInfinite;
    {
      std::lock_guard<std::mutex> g(hookLock_);
      if (hook_) timeout = hook_->RetryDelayMs();
    }
    // Right after traffic an answer often follows within microseconds (a
    // client answering what was just routed to it): watching for it awake
    // spares both sides a sleep and a wake-up.
    int p = -1;
    if (busy && spinGate_.Open(plat::sys::monoNowNs())) {
      p = plat::spinAny(waits, kSpinNs);
      spinGate_.Record(p != -1, plat::sys::monoNowNs());
    }
    if (p == -1) p = plat::waitAny(waits, timeout);
    busy = false;
    if (p == -1) {  // held packets are due again
      RunRouteHook();
      continue;
    }
    if (p < 0) continue;
    const int w = what[p];
    bool packets = false;
    if (w < kRoom) {
      for (std::size_t k = std::size_t(p); k < waits.size() && what[k] < kRoom; ++k)
        if (waits[k]->isSet()) waits[k]->reset();
      packets = true;
      busy = true;
    } else if (w < kRequest) {
      for (std::size_t k = std::size_t(p); k < waits.size() && what[k] < kRequest; ++k) {
        Channel& c = channels_[what[k] - kRoom];
        if (!c.UlFreeSpaceEvent.isSet()) continue;
        // Reset before looking: a release that comes meanwhile sets it again.
        c.UlFreeSpaceEvent.reset();
        plat::Event* dataIn;
        {
          std::lock_guard<std::mutex> g(lock_);
          c.PutRefused = false;  // the router learns below; a put tries again
          dataIn = CommitPendingUpLink(c);
        }
        if (dataIn) dataIn->set();
      }
      // Packets held for a full up-link may fit now.
      RunRouteHook();
      host_.PostUpLinkRoom();
    } else if (w == kRequest) {
      requestEvent_.reset();
      HandleRequest();
      packets = true;
    } else if (w == kStop) {
      return;  // stop; a request that came with it stays unanswered
    } else {
      RunRouteHook();  // a kick, or an up-link to watch: the next wait does
    }
    // The transmit side pulls whatever the clients committed meanwhile. A
    // wake for up-link free space alone brings nothing to transmit: a client
    // that committed meanwhile has set its data-in event, which wakes this
    // thread again at once, so that kick would only wake the transport idly.
    if (packets && !RunRouteHook()) host_.PostTxKick();
  }
}

bool VornServer::RunRouteHook() {
  {
    std::lock_guard<std::mutex> g(hookLock_);
    if (!hook_) return false;
    tRoutingServer = this;
    hook_->Route();
    tRoutingServer = nullptr;
  }
  CommitRouted();
  return true;
}

void VornServer::CommitRouted() {
  routedSinceCommit_ = 0;
  routedChannels_ |= std::exchange(commitSoon_, 0);
  std::array<plat::Event*, VORN_MAX_PROGRAMS> wake{};
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; routedChannels_ != 0; ++i, routedChannels_ >>= 1) {
      if (!(routedChannels_ & 1u)) continue;
      // A client still holding its last buffer gets the rest when it
      // releases it: the server thread watches that up-link's free space.
      if (plat::Event* e = CommitPendingUpLink(channels_[i])) wake[n++] = e;
    }
  }
  // Several clients to wake: one hand-over to the waker (none while it is
  // awake) instead of a system call each.
  if (n >= 2 ? waker_.Post(wake.data(), n) : n == 1 && waker_.PostIfAwake(wake.data(), 1)) return;
  for (std::size_t k = 0; k < n; ++k) wake[k]->set();
}

void VornServer::SetRouteHook(VornRouteHook* hook) {
  {
    // Taken while the hook runs: once this returns, a removed hook is done.
    std::lock_guard<std::mutex> g(hookLock_);
    hook_ = hook;
  }
  if (hook) wake_.set();  // packets that waited are routed now
}

plat::Event* VornServer::CommitPendingUpLink(Channel& c) {
  if (c.State != kConnected) return nullptr;
  SeeGivenBack(c);
  // A free-space wake that comes late, after the client already took the
  // other buffer, commits nothing: the client's next release wakes us again,
  // and committing now would leave the server without a buffer to fill.
  if (!c.UpLink.Buffer || c.UpLink.Idx == 0 || !BpReaderIdle(&c.Shared->UpLink)) return nullptr;
  return CommitUpLink(c) ? &c.UlDataInEvent : nullptr;
}

bool VornServer::CommitUpLink(Channel& c) {
  bool corrupt = false;
  const bool committed = VornWriterCommit(&c.Shared->UpLink, c.UpLink, &corrupt);
  if (committed) {
    c.Pace.Committed(c.UpLinkPackets, PaceTime(c.UpLinkPackets));
    c.UpLinkPackets = 0;
  }
  if (corrupt) {
    DropCorruptChannel(c);
    return false;
  }
  return committed;
}

void VornServer::SeeGivenBack(Channel& c) {
  // The buffers the client still holds, by the count both sides change. A
  // client that damaged it only misleads its own pace.
  const std::int32_t free =
      std::atomic_ref<std::int32_t>(c.Shared->UpLink.FreeBuffersCount).load(std::memory_order_relaxed);
  const std::uint32_t held = free >= 2 ? 0 : free <= 0 ? 2 : std::uint32_t(2 - free);
  std::optional<UpLinkPace::Clock::time_point> now;
  while (c.Pace.Outstanding() > held) {
    if (c.Pace.OldestShows() && !now) now = now_();
    c.Pace.GivenBack(now.value_or(UpLinkPace::Clock::time_point{}));
  }
}

void VornServer::HandleRequest() {
  VornShmHeaderType* h = Header();
  VORN_ASSERT(h != nullptr);
  const std::uint32_t counter =
      std::atomic_ref<std::uint32_t>(h->RequestCounter).load(std::memory_order_acquire);
  if (answeredAny_ && counter == lastAnswered_) return;  // answered already; the event was set twice

  const std::uint32_t command = h->Command;
  const std::int32_t programId = static_cast<std::int32_t>(h->ProgramId);
  h->Status = VORN_STATUS_PENDING;
  switch (command) {
    case VORN_CMD_CONNECT:
      HandleConnect(h, programId);
      break;
    case VORN_CMD_DISCONNECT:
      HandleDisconnect(h, programId);
      break;
    case VORN_CMD_STOP_SERVER:
      host_.PostQuit();
      h->Status = VORN_STATUS_OK;
      break;
    case VORN_CMD_SET_TL:
    case VORN_CMD_GET_TL:
      // Answered too late, the header already holds the next client's
      // request: nothing is written over it, not even the response.
      if (!HandleTransportLayer(h, command == VORN_CMD_SET_TL, counter)) return;
      break;
    case VORN_CMD_GET_VERSION: {
      VornVersionInfoType v{};
      const bool ok = host_.ClientGetServerVersion(&v);
      if (ok) h->ServerVersion = v;
      h->Status = ok ? VORN_STATUS_OK : VORN_STATUS_FAILED;
      break;
    }
    case VORN_CMD_GET_CONNECTION_COUNT: {
      std::lock_guard<std::mutex> g(lock_);
      std::uint32_t n = 0;
      for (Channel* c : pidTable_) n += c != nullptr && c->State == kConnected;
      h->Result = n;
      h->Status = VORN_STATUS_OK;
      break;
    }
    default:
      break;  // unknown request: stays pending
  }
  answeredAny_ = true;
  lastAnswered_ = counter;
  // Release: the client that sees its counter here also sees the results.
  std::atomic_ref<std::uint32_t>(h->ResponseCounter).store(counter, std::memory_order_release);
  responseEvent_.set();
}

VornServer::Channel* VornServer::FindChannel(std::uint32_t programId) {
  for (Channel& c : channels_)
    if (c.ProgramId == programId && c.State == kFree) return &c;
  for (Channel& c : channels_)
    if (c.State == kFree) return &c;
  return nullptr;
}

bool VornServer::RenewDamagedEvents(Channel& c) {
  const int i = static_cast<int>(c.ChannelIndex);
  struct Named {
    plat::Event& event;
    const char* kind;
  } events[] = {{c.UlFreeSpaceEvent, "UL_FSE"},
                {c.DlFreeSpaceEvent, "DL_FSE"},
                {c.UlDataInEvent, "UL_DIE"},
                {c.DlDataInEvent, "DL_DIE"}};
  // Safe to swap here: only this thread waits on the channel's events, and
  // the other threads touch them under lock_, which the caller holds.
  for (Named& n : events) {
    if (n.event.intact()) continue;
    waker_.Drain();  // nothing it still has to set is swapped under it
    if (plat::Event::recreate(VornChannelEventName(name_, n.kind, i), true, false, n.event) != plat::Err::Ok)
      return false;
  }
  return true;
}

void VornServer::HandleConnect(VornShmHeaderType* h, std::int32_t programId) {
  if (programId < 0 || programId > 255) return;
  std::lock_guard<std::mutex> g(lock_);
  std::uint32_t id = static_cast<std::uint32_t>(programId);
  bool ok = true;
  Channel* target = nullptr;
  if (id == VORN_PID_AUTO) {
    // An id whose liveness object somebody else holds is passed by: most
    // likely a client of an earlier server of this name that died, which
    // holds it until it lets go. It keeps the name; the newcomer takes the
    // next id.
    id = 0;
    for (std::uint32_t cand = 0x81; cand <= 0xFF && !id; ++cand)
      if (!pidTable_[cand] && !plat::objectExists(VornAliveName(name_, cand))) id = cand;
    ok = id != 0;
  } else if (Channel* held = pidTable_[id]) {
    if (plat::objectExists(VornAliveName(name_, id))) {
      ok = false;  // the holder lives
    } else {
      // The holder vanished: the newcomer takes over its channel.
      FreeChannel(*held);
      target = held;
    }
  }
  if (ok && !target) target = FindChannel(id);
  if (!ok || !target || !RenewDamagedEvents(*target)) {
    h->Status = VORN_STATUS_REFUSED;
    return;
  }
  Channel& c = *target;
  VornInitChannelBuffers(c.Shared);
  c.UpLink = {};
  c.UpLinkPackets = 0;
  c.Pace = {};  // a new program: its pace is not known
  c.DownLink = {};
  c.Stats = {};
  c.ProgramId = id;
  c.Stats.ProgramId = id;
  c.DlDataInEvent.reset();
  c.UlFreeSpaceEvent.set();
  c.DlFreeSpaceEvent.set();
  c.UlDataInEvent.reset();
  c.State = kConnected;
  ++c.Session;
  storeActive(c.Shared, 1);
  pidTable_[id] = &c;
  if (static_cast<std::uint32_t>(programId) == VORN_PID_AUTO) h->ProgramId = id;
  h->Result = c.ChannelIndex;
  h->Status = VORN_STATUS_OK;
  host_.PostClientConnected(static_cast<VornProgramIdType>(id), static_cast<int>(c.ChannelIndex));
}

void VornServer::HandleDisconnect(VornShmHeaderType* h, std::int32_t programId) {
  if (programId < 0 || programId > 255) return;
  std::lock_guard<std::mutex> g(lock_);
  if (Channel* c = pidTable_[programId]) {
    const int index = static_cast<int>(c->ChannelIndex);
    const bool reported = c->State == kDropped;  // its end was posted when it was dropped
    FreeChannel(*c);
    if (!reported) host_.PostClientDisconnected(static_cast<VornProgramIdType>(programId), index);
  }
  h->Result = static_cast<std::uint32_t>(programId);
  h->Status = VORN_STATUS_OK;
}

bool VornServer::HandleTransportLayer(VornShmHeaderType* h, bool set, std::uint32_t counter) {
  // The request is copied before it is handed over: the header belongs to
  // the next client once this one gives up waiting.
  auto request = std::make_shared<VornTlRequest>(set, static_cast<VornProgramIdType>(h->ProgramId & 0xFF), h->TlId,
                                                 h->TlParameters);
  host_.PostTransportLayerRequest(request);
  int result = -1;
  VornTlIdType tlId = 0;
  VornTlParametersType params{};
  const bool answered = request->WaitFor(kTlRequestLimit, &result, &tlId, &params);
  if (std::atomic_ref<std::uint32_t>(h->RequestCounter).load(std::memory_order_acquire) != counter) return false;
  if (!answered) {
    h->Status = VORN_STATUS_FAILED;
    return true;
  }
  if (!set) {
    h->TlId = tlId;
    h->TlParameters = params;
    h->Status = VORN_STATUS_OK;
    return true;
  }
  switch (result) {
    case 0: h->Status = VORN_STATUS_OK; break;
    case VORN_ERROR_FAILED_TO_SET_TL_BUSY: h->Status = VORN_STATUS_BUSY; break;
    case VORN_ERROR_INVALID_TL: h->Status = VORN_STATUS_REFUSED; break;
    default: h->Status = VORN_STATUS_FAILED; break;
  }
  return true;
}

void VornServer::FreeChannel(Channel& c) {
  VornInitChannelBuffers(c.Shared);
  storeActive(c.Shared, 0);
  c.State = kFree;
  c.UpLink = {};
  c.UpLinkPackets = 0;
  c.DownLink = {};
  if (c.ProgramId < pidTable_.size() && pidTable_[c.ProgramId] == &c) pidTable_[c.ProgramId] = nullptr;
}

void VornServer::DropCorruptChannel(Channel& c) {
  // Not freed: handed to another program now, the channel would still be
  // written by this client, which keeps its view and its liveness object.
  // The id keeps its entry, so a connect under it is refused while the
  // client lives; the liveness scan frees both once it is gone.
  storeActive(c.Shared, 0);
  c.State = kDropped;
  c.UpLink = {};
  c.UpLinkPackets = 0;
  c.DownLink = {};
  // The client wakes and finds its connection broken.
  c.UlDataInEvent.set();
  c.DlFreeSpaceEvent.set();
  host_.PostClientDisconnected(static_cast<VornProgramIdType>(c.ProgramId), static_cast<int>(c.ChannelIndex));
}

int VornServer::CheckClients(std::array<VornClientStatsType, VORN_MAX_PROGRAMS>& out) {
  if (!shm_.valid()) return 0;
  // Liveness objects of clients that ended without disconnecting and whose
  // ids nobody asks for again (clients of an earlier server of this name,
  // say) would stay in the directory for good.
  plat::removeStaleObjects(VornAlivePrefix(name_));
  int live = 0;
  for (Channel& c : channels_) {
    // By the server's own record: a client that zeroes its channel's
    // Active word (or overruns its down-link into it) must not make the
    // scan pass its channel by for good.
    std::uint32_t id, state;
    {
      std::lock_guard<std::mutex> g(lock_);
      state = c.State;
      if (state == kFree) continue;
      id = c.ProgramId;
    }
    const std::string alive = VornAliveName(name_, id);
    bool gone = !plat::objectExists(alive);
    // A client creates its liveness object while it still holds the client
    // mutex after its connect was accepted; a mutex we cannot take now may
    // be such a connect in flight, so the channel waits for the next scan.
    if (gone) {
      const plat::WaitResult w = clientMutex_.lock(0);
      if (w == plat::WaitResult::Signalled || w == plat::WaitResult::Abandoned) {
        std::lock_guard<std::mutex> g(lock_);
        gone = c.State == state && c.ProgramId == id && !plat::objectExists(alive);
        if (gone) FreeChannel(c);
        clientMutex_.unlock();
      } else {
        gone = false;
      }
    }
    if (!gone && state == kConnected) {
      std::lock_guard<std::mutex> g(lock_);
      out[live++] = c.Stats;
    }
  }
  return live;
}

bool VornServer::PeekLocked(Channel& c, const std::uint8_t** data, std::uint32_t* length) {
  if (c.State != kConnected) return false;
  const VornReadResult rr = VornReaderPeek(&c.Shared->DownLink, c.DownLink, VORN_MAX_DOWNLINK_PACKET, data, length);
  if (rr == VornReadResult::Corrupt) DropCorruptChannel(c);
  return rr == VornReadResult::Packet;  // empty, or a record too long: that channel waits
}

VornServer::Channel* VornServer::NextInTurnLocked(const std::bitset<256>* passBy, const std::uint8_t** data,
                                                  std::uint32_t* length) {
  for (int n = 0; n < VORN_MAX_PROGRAMS; ++n) {
    Channel& c = channels_[cursor_];
    cursor_ = (cursor_ + 1) % VORN_MAX_PROGRAMS;
    if (c.State != kConnected || (passBy && passBy->test(c.ProgramId))) continue;
    if (PeekLocked(c, data, length)) return &c;
  }
  return nullptr;
}

void VornServer::SkipLocked(Channel& c, std::uint32_t length, std::uint32_t* released) {
  bool freed = false;
  VornReaderSkip(&c.Shared->DownLink, c.DownLink, length, &freed);
  if (freed) *released |= 1u << c.ChannelIndex;
  c.Stats.BytesFromClient += length;
  c.Stats.PacketsFromClient += 1;
}

void VornServer::WakeReleased(std::uint32_t released) {
  std::array<plat::Event*, VORN_MAX_PROGRAMS> wake{};
  std::size_t n = 0;
  for (int i = 0; released != 0; ++i, released >>= 1)
    if (released & 1u) wake[n++] = &channels_[i].DlFreeSpaceEvent;
  // In a routing pass the waker takes them while it is awake anyway.
  if (n && tRoutingServer == this && waker_.PostIfAwake(wake.data(), n)) return;
  for (std::size_t k = 0; k < n; ++k) wake[k]->set();
}

int VornServer::GetPacket(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* programId,
                          const std::bitset<256>* passBy) {
  // A long routing pass (clients keep sending while it runs) still hands
  // over what it routed every so often, not only at its end.
  if (tRoutingServer == this && ++routedSinceCommit_ > kRoutedPerCommit) CommitRouted();
  // Free-space wakes are issued after the lock is left: a woken client
  // would otherwise run into a lock still held. (Held back to a routing
  // pass's end like the data-in wakes, they slowed a busy server down: a
  // client waiting for room waits longer.)
  std::uint32_t released = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    Channel* c = NextInTurnLocked(passBy, &data, &len);
    if (!c) return 1;
    if (len) std::memcpy(buffer, data, len);
    *length = len;
    *programId = static_cast<VornProgramIdType>(c->ProgramId);
    SkipLocked(*c, len, &released);
  }
  WakeReleased(released);
  return 0;
}

int VornServer::PeekPacket(VornPeekedPacket* out, const std::bitset<256>* passBy) {
  if (tRoutingServer == this && ++routedSinceCommit_ > kRoutedPerCommit) CommitRouted();
  std::lock_guard<std::mutex> g(lock_);
  Channel* c = NextInTurnLocked(passBy, &out->Packet, &out->Length);
  if (!c) return 1;
  *out = VornPeekedPacket{out->Packet, out->Length, static_cast<VornProgramIdType>(c->ProgramId), c->ChannelIndex, c->Session,
                c->DownLink.Idx, c->DownLink.Buffer};
  return 0;
}

int VornServer::PeekPacketOf(VornProgramIdType programId, VornPeekedPacket* out) {
  std::lock_guard<std::mutex> g(lock_);
  Channel* c = pidTable_[programId];
  if (!c || !PeekLocked(*c, &out->Packet, &out->Length)) return 1;
  *out = VornPeekedPacket{out->Packet, out->Length, programId, c->ChannelIndex, c->Session, c->DownLink.Idx, c->DownLink.Buffer};
  return 0;
}

void VornServer::TakePacket(const VornPeekedPacket& p) {
  std::uint32_t released = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    Channel& c = channels_[p.ChannelIndex];
    // Freed, or given to another client since the peek: nothing to move.
    if (c.State != kConnected || c.Session != p.Session || c.DownLink.Buffer != p.Buffer || c.DownLink.Idx != p.Idx)
      return;
    SkipLocked(c, p.Length, &released);
  }
  WakeReleased(released);
  CommitSoon();
}

void VornServer::CommitSoon() {
  std::array<plat::Event*, VORN_MAX_PROGRAMS> wake{};
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; commitSoon_ != 0; ++i, commitSoon_ >>= 1)
      if (commitSoon_ & 1u)
        if (plat::Event* e = CommitPendingUpLink(channels_[i])) wake[n++] = e;
  }
  for (std::size_t k = 0; k < n; ++k) wake[k]->set();
}

int VornServer::PutPacketTo(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                            int tries, bool* noRoom, bool paced) {
  if (noRoom) *noRoom = false;
  if (destination != VORN_PID_BROADCAST) return PutPacket(packet, length, destination, tries, noRoom, paced);
  for (int id = 0; id <= 253; ++id)
    PutPacket(packet, length, static_cast<VornProgramIdType>(id), tries, nullptr, paced);
  return 0;
}

int VornServer::PutPacket(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType programId, int tries,
                          bool* noRoom, bool paced) {
  if (noRoom) *noRoom = false;
  for (int attempt = 1;; ++attempt) {
    // Wakes are issued after the lock is left (see GetPacket).
    plat::Event* dataIn = nullptr;
    plat::Event* wake = nullptr;
    VornWriteResult r = VornWriteResult::NoRoom;
    {
      std::lock_guard<std::mutex> g(lock_);
      Channel* cp = pidTable_[programId];
      if (!cp || cp->State != kConnected || length > VORN_MAX_UPLINK_PACKET) return 1;
      Channel& c = *cp;
      VornDoubleBufferType* up = &c.Shared->UpLink;
      VORN_ASSERT(c.UpLink.Idx == ALIGNEDADDRESS(c.UpLink.Idx));
      bool committed = false;
      SeeGivenBack(c);
      const std::uint32_t packets = c.UpLinkPackets;
      r = VornWriterPrepare(up, c.UpLink, length, &committed);
      if (committed) {
        dataIn = &c.UlDataInEvent;
        c.Pace.Committed(packets, PaceTime(packets));
        c.UpLinkPackets = 0;
      }
      if (r == VornWriteResult::Corrupt) {
        DropCorruptChannel(c);
        return 1;
      }
      // Inside a routing pass a client that sleeps is woken once, at the
      // pass's end, for all the pass brings it; one that is awake gets each
      // packet at once and works on it meanwhile. The server thread looks
      // at what it must watch before it sleeps again.
      const bool routing = tRoutingServer == this;
      if (r == VornWriteResult::Written) {
        VornWriterAppend(c.UpLink, packet, length);
        ++c.UpLinkPackets;
        c.Stats.BytesToClient += length;
        c.Stats.PacketsToClient += 1;
        if (paced && c.UpLinkPackets >= c.Pace.Limit() && !BpReaderIdle(up)) {
          // Behind: the client gets what its pace lets it read in time, and
          // the rest waits with the caller until it gives a buffer back.
          if (!CommitUpLink(c)) return 1;
          dataIn = &c.UlDataInEvent;
        } else if (routing && routedSinceCommit_ > kWakeAtOnce && c.UlDataInEvent.hasSleepers()) {
          routedChannels_ |= 1u << c.ChannelIndex;
        } else if (routing) {
          commitSoon_ |= 1u << c.ChannelIndex;
        } else if (BpReaderIdle(up)) {
          dataIn = CommitPendingUpLink(c);
        }
      } else if (r == VornWriteResult::NoRoom && attempt >= tries) {
        c.PutRefused = true;
      }
      // Records left uncommitted or a refusal: the server thread must watch
      // this up-link's free space; wake it when it does not yet.
      if (!routing && WantsRoom(c) && !watchingRoom_[c.ChannelIndex].load(std::memory_order_relaxed))
        wake = &wake_;
    }
    // Set here even in a routing pass: a client fed at once is the one
    // that works while the pass goes on (handing it to the waker measured
    // slower with few clients).
    if (dataIn) dataIn->set();
    if (wake) wake->set();
    if (r == VornWriteResult::Written) return 0;
    if (r != VornWriteResult::NoRoom) return 1;
    if (attempt >= tries) {
      if (noRoom) *noRoom = true;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
