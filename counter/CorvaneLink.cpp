// Threads: see CorvaneLink.h.
#include "CorvaneLink.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CorvaneLoad.h"
#include "VornNames.h"
#include "VornProbe.h"
#include "VornShm.h"

namespace {

// Loading and unloading change process-wide state; connections of several
// instances may be made at once.
std::mutex gLoadLock;
std::uint32_t gLoadCount = 0;

constexpr std::uint8_t kAutoPid = 250;
constexpr std::uint32_t kPendingWaitMs = 10000;
// A server that takes nothing for this many messages has stopped taking.
constexpr std::size_t kMaxPending = 1024;
// How long a connect waits for a server that another program is starting,
// and how often it looks. A server is ready well within a second; this is
// the client library's own wait for a server it starts.
constexpr auto kStartingServerWait = std::chrono::seconds(3);
constexpr auto kStartingServerPoll = std::chrono::milliseconds(20);

struct StartingWaitCounts {
  std::atomic<std::uint32_t> Others{0};
  std::atomic<std::uint32_t> Own{0};
} gStartingWaits;

// A server of the name is starting: its memory is there and its creator
// lives, but the layout version, which a server writes last, is not yet.
bool ServerStarting(const char* name) { return VornProbeServer(name) == VornServerProbe::Starting; }

}  // namespace

StartingServerWaits StartingServerWaitCounts() {
  return {gStartingWaits.Others.load(std::memory_order_relaxed), gStartingWaits.Own.load(std::memory_order_relaxed)};
}

std::string CorvaneLibraryPath(const std::string& serverPath) {
  const std::filesystem::path server(serverPath);
  const std::filesystem::path dir = server.parent_path();
  const std::filesystem::path beside = dir / kCorvaneLibraryName;
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside.string();
  // Beside a bin folder: an install's library folder for this word size
  // (lib, lib32, lib/<multiarch>), then the build's lib.
  if (dir.filename() == "bin")
    for (const char* libDir : {TACHYRA_CORVANE_LIBDIR, "lib"}) {
      const std::filesystem::path inLib = dir.parent_path() / libDir / kCorvaneLibraryName;
      if (std::filesystem::exists(inLib, ec)) return inLib.string();
    }
  return beside.string();
}

std::uint32_t LoadCorvaneDll(const char* path) {
  std::lock_guard<std::mutex> g(gLoadLock);
  if (CorvaneLoaded()) {
    ++gLoadCount;
    return 0;
  }
  const unsigned e = CorvaneLoadDll(path);
  if (e != 0) return e;
  ++gLoadCount;
  return 0;
}

void UnloadCorvaneDll() {
  std::lock_guard<std::mutex> g(gLoadLock);
  if (gLoadCount > 0) --gLoadCount;
  if (gLoadCount == 0) CorvaneUnloadDll();
}

std::uint32_t CorvaneDllUsers() {
  std::lock_guard<std::mutex> g(gLoadLock);
  return gLoadCount;
}

// --- clThreadObject ---

clThreadObject::~clThreadObject() { Stop(); }

bool clThreadObject::Start() {
  if (Thread.joinable()) return true;
  try {
    Thread = std::thread([this] {
      Init();
      Run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void clThreadObject::Stop() {
  StopFlag.store(1, std::memory_order_release);
  if (!Thread.joinable()) return;
  Wake();
  if (Thread.get_id() == std::this_thread::get_id()) {
    Thread.detach();  // the loop ends by itself once this call returns
    return;
  }
  Thread.join();
}

// --- clCorvane ---

clCorvane::clCorvane(clVornRxNotify* notify, std::uint8_t pid, const char* portSrvName, bool mayStartServer) {
  std::unique_ptr<clVornRxNotify> owned(notify);
  const char* env = std::getenv("VORN");
  if (!env || !*env)
    throw eCorvane("Failed to connect to Qvx Quell Port Server: VORN environment variable not defined!", 0);
  const std::string vorn = env;
  const std::string path = CorvaneLibraryPath(vorn);
  if (const std::uint32_t e = LoadCorvaneDll(path.c_str()); e != 0) {
    char text[2001];
    std::snprintf(text, sizeof text, "Error 0x%x: Could not load Corvane DLL:", e);
    throw eCorvane(std::string(text) + path, 1);
  }
  // From here on a throw must give the library back.
  try {
    QuitEvent = plat::Event::createUnnamed(true, false);
    if (!QuitEvent.valid())
      throw eCorvane("Failed to connect to Qvx Quell Port Server: Could not create QuitEvent", 2);
    Connect(vorn, portSrvName ? portSrvName : "", pid, mayStartServer);
  } catch (...) {
    UnloadCorvaneDll();
    throw;
  }
  RxNotify = std::move(owned);
}

VornClientType* clCorvane::TryConnect(const char* name, std::uint8_t pid, VornErrorType& err) {
  if (pid != kAutoPid) {
    Pid = pid;
    return Corvane.VornConnectLocal(&err, name, pid);
  }
  VornProgramIdType assigned = 0;
  VornClientType* c = Corvane.VornConnectLocalAutoPid(&err, name, &assigned);
  if (c) Pid = assigned;
  return c;
}

void clCorvane::Connect(const std::string& vorn, const char* name, std::uint8_t pid, bool mayStartServer) {
  auto failed = [](const char* what, VornErrorType err, std::uint32_t code) {
    return eCorvane(std::string(what) + Corvane.VornGetErrorString(err), code, err);
  };
  VornErrorType err = VORN_ERROR_SUCCESS;
  if ((Conn = TryConnect(name, pid, err))) return;
  if (!mayStartServer) throw failed("Failed to connect to Qvx Quell Port Server: ", err, 5);
  // A server that another program has just started holds its name before
  // it takes clients: joined, not started a second time. One wait for it,
  // whichever step below finds it starting.
  std::chrono::steady_clock::time_point othersDeadline{};
  if (JoinStartingServer(name, pid, err, gStartingWaits.Others, othersDeadline)) return;
  // The server would refuse the name and end, leaving the reason on its own
  // output (or, with a display, its window open): say it here and start
  // nothing.
  if (const int bad = VornCheckServerName(name))
    throw eCorvane("Failed to start Qvx Quell Port Server: " + VornServerNameProblem(name) + ".", 4,
                   static_cast<std::uint32_t>(bad));
  const VornErrorType started = Corvane.VornStartServer(vorn.c_str(), name, VORN_START_KEEP_SERVER_CONFIG);
  if (started == VORN_ERROR_SUCCESS) {
    StartedServer = true;
    if ((Conn = TryConnect(name, pid, err))) return;
    throw failed("Failed to connect to Qvx Quell Port Server: ", err, 3);
  }
  // The start's own wait ran out (a slow machine), or a server of the name
  // came up between our connect and our start: either may be ready now or
  // still starting, and is then joined. Anything else (no memory of the
  // name: a server that could not start or ended; a layout not ours) is
  // the failure at once.
  if (started == VORN_ERROR_FAILED_TO_START_SERVER || started == VORN_ERROR_RESOURCE_CONFLICT) {
    VornErrorType again = VORN_ERROR_SUCCESS;
    const bool own = started == VORN_ERROR_FAILED_TO_START_SERVER;
    std::chrono::steady_clock::time_point ownDeadline{};
    if ((Conn = TryConnect(name, pid, again)) ||
        (own ? JoinStartingServer(name, pid, again, gStartingWaits.Own, ownDeadline)
             : JoinStartingServer(name, pid, again, gStartingWaits.Others, othersDeadline))) {
      // After our own start ran out, the server that answers is the one it
      // started (its owner may stop it at the end).
      StartedServer = own;
      return;
    }
  }
  throw failed("Failed to start Qvx Quell Port Server: ", err, 4);
}

bool clCorvane::JoinStartingServer(const char* name, std::uint8_t pid, VornErrorType& err,
                                   std::atomic<std::uint32_t>& waits, std::chrono::steady_clock::time_point& deadline) {
  if (!ServerStarting(name)) return false;
  if (deadline == std::chrono::steady_clock::time_point{}) {
    deadline = std::chrono::steady_clock::now() + kStartingServerWait;
  } else if (std::chrono::steady_clock::now() >= deadline) {
    return false;
  }
  waits.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    std::this_thread::sleep_for(kStartingServerPoll);
    if ((Conn = TryConnect(name, pid, err))) return true;
    // No longer starting: ready since the try (one more), or gone.
    if (!ServerStarting(name)) return (Conn = TryConnect(name, pid, err)) != nullptr;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

clCorvane::~clCorvane() {
  // The receive thread ends (after a drain in progress) before its receiver
  // goes.
  QuitEvent.set();
  Stop();
  RxNotify.reset();
  DropPending();
  if (Conn) Corvane.VornDisconnect(Conn);
  Conn = nullptr;
  UnloadCorvaneDll();
}

void clCorvane::StopReceiving() {
  QuitEvent.set();
  Stop();
}

void clCorvane::Run() {
  auto* dataIn = static_cast<plat::Event*>(Conn->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(Conn->DlFreeSpaceEvent);
  const std::array<plat::Event*, 3> waitHandles{&QuitEvent, dataIn, freeSpace};
  while (!Stopping()) {
    switch (plat::waitAny(waitHandles, plat::kInfinite)) {
      case 0:
        StopFlag.fetch_add(1, std::memory_order_acq_rel);
        QuitEvent.reset();
        break;
      case 1: {
        // Reset before the drain: a hand-over after it sets the event again.
        dataIn->reset();
        if (RxNotify) RxNotify->Notify();
        break;
      }
      case 2:
        freeSpace->reset();
        ResendPending();
        break;
      default:
        StopFlag.fetch_add(1, std::memory_order_acq_rel);
        break;
    }
  }
}

void clCorvane::ResendPending() {
  std::unique_lock<std::mutex> g(pendingLock_);
  while (!pending_.empty()) {
    const auto& m = pending_.front();
    const VornErrorType e = Corvane.VornSendPacketToServer(
        Conn, reinterpret_cast<const VornLumoMessageType*>(m.data()), static_cast<std::uint32_t>(m.size()));
    if (e == VORN_ERROR_NO_DATA) break;  // still no room: kept for the next free space
    if (e != VORN_ERROR_SUCCESS) {
      // The channel is gone: nothing queued can leave any more.
      broken_.store(true, std::memory_order_release);
      g.unlock();
      DropPending();
      StopFlag.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    pending_.pop_front();
    ++sentSeq_;
  }
  pendingLeft_.notify_all();
  // Hands over a buffer that was filled while the server held the other.
  Corvane.VornSendPendingPacketsToServer(Conn);
}

void clCorvane::DropPending() {
  std::lock_guard<std::mutex> g(pendingLock_);
  sentSeq_ = queuedSeq_;  // nobody waits for these any more
  pending_.clear();
  pendingLeft_.notify_all();
}

std::size_t clCorvane::PendingCount() {
  std::lock_guard<std::mutex> g(pendingLock_);
  return pending_.size();
}

bool clCorvane::SendMail(std::uint8_t taskId, std::uint32_t length, const std::uint8_t* mail) {
  std::vector<std::uint8_t> msg(length + 2);
  msg[0] = Pid;
  msg[1] = taskId;
  if (length) std::copy(mail, mail + length, msg.begin() + 2);
  const VornErrorType e =
      SendPacket(reinterpret_cast<const VornLumoMessageType*>(msg.data()), static_cast<std::uint32_t>(msg.size()));
  // Spaces the requests of a sending loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return e != VORN_ERROR_SUCCESS;
}

VornErrorType clCorvane::SendPacket(const VornLumoMessageType* msg, std::uint32_t size) {
  if (!Conn || Broken()) return VORN_ERROR_BROKEN_CONNECTION;
  std::unique_lock<std::mutex> g(pendingLock_);
  if (pending_.empty()) {
    const VornErrorType e = Corvane.VornSendPacketToServer(Conn, msg, size);
    if (e == VORN_ERROR_BROKEN_CONNECTION) broken_.store(true, std::memory_order_release);
    if (e != VORN_ERROR_NO_DATA) return e;
    Corvane.VornSendPendingPacketsToServer(Conn);
  }
  // No room, or earlier messages still wait: this one queues behind them,
  // so neither is lost and the order holds.
  if (pending_.size() >= kMaxPending) return VORN_ERROR_NO_DATA;
  const auto* b = reinterpret_cast<const std::uint8_t*>(msg);
  pending_.emplace_back(b, b + size);
  const std::uint64_t mine = ++queuedSeq_;
  // The receive thread sends it when the server frees a buffer.
  pendingLeft_.wait_for(g, std::chrono::milliseconds(kPendingWaitMs), [&] { return sentSeq_ >= mine; });
  if (Broken()) return VORN_ERROR_BROKEN_CONNECTION;
  return sentSeq_ >= mine ? VORN_ERROR_SUCCESS : VORN_ERROR_NO_DATA;
}

bool clCorvane::GetPacket(VornLumoMessageType* msg, std::uint32_t* size) {
  if (!Conn || Broken()) return false;
  const VornErrorType e = Corvane.VornGetPacketFromServer(Conn, msg, size);
  if (e == VORN_ERROR_SUCCESS) return true;
  if (e != VORN_ERROR_NO_DATA) {
    // The server dropped the channel. The handle stays until destruction
    // (callers' threads may be using it); every later call sees Broken.
    broken_.store(true, std::memory_order_release);
    DropPending();
    StopFlag.fetch_add(1, std::memory_order_acq_rel);
  }
  return false;
}

VornErrorType clCorvane::GetTransportLayer(VornTlIdType* id, VornTlParametersType* params) {
  if (!Conn || Broken()) return VORN_ERROR_BROKEN_CONNECTION;
  return Corvane.VornGetTransportLayer(Conn, id, params);
}

VornErrorType clCorvane::SetTransportLayer(VornTlIdType id, const VornTlParametersType* params) {
  if (!Conn || Broken()) return VORN_ERROR_BROKEN_CONNECTION;
  return Corvane.VornSetTransportLayer(Conn, id, params);
}

std::uint32_t clCorvane::GetConnectionCount() {
  if (!Conn || Broken()) return 0;
  std::uint32_t count = 0;
  return Corvane.VornGetConnectionCount(Conn, &count) == VORN_ERROR_SUCCESS ? count : 0;
}

bool clCorvane::FoundBroken() {
  if (!Conn || Broken()) return true;
  std::uint32_t count = 0;
  if (Corvane.VornGetConnectionCount(Conn, &count) != VORN_ERROR_BROKEN_CONNECTION) return false;
  broken_.store(true, std::memory_order_release);
  DropPending();
  return true;
}

void clCorvane::StopServer() {
  if (Conn && !Broken()) Corvane.VornStopServer(Conn);
}
