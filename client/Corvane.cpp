// The client library's exports: connect, disconnect, packet I/O and control
// requests.
// Threads: the caller's; the library starts none. One connection's sends
// are serialised by its WriteLock, control requests of all clients of one
// server by the named client mutex.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ClientPrivate.h"
#include "Spawn.h"
#include "VornNames.h"
#include "VornProbe.h"
#include "VornStartReport.h"

namespace {

constexpr VornVersionInfoType kClientVersion = {2, 12, 0, 0};

// Requests whose byte 4 the send path fills with the connection's program id.
constexpr std::uint16_t kStampedPrimitives[] = {0xF031, 0xF034, 0xF062, 0xF064, 0xF066, 0xF068, 0xF0B5, 0xF0E0,
                                                0xF0E2, 0xF0E4, 0xF0E6, 0xF0F0, 0xF0F2, 0xF11B, 0xF11D};

// How often the packet calls may ask whether the server still lives.
constexpr auto kServerProbeInterval = std::chrono::milliseconds(250);

// Whether the server has ended. A server that was killed left Active set
// and never sets an event again, so a program streaming into it would hear
// "sent" for as long as the buffers had room: every packet call asks, at
// most every kServerProbeInterval, whether the server still holds its
// shared memory. Between the asks it costs a clock read (no system call)
// and an atomic load; the ask itself is a few system calls.
bool serverEnded(VornClientPrivateType& p) {
  if (p.ServerGone.load(std::memory_order_relaxed)) return true;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < p.NextProbe.load(std::memory_order_relaxed)) return false;
  std::unique_lock<std::mutex> g(p.ProbeLock, std::try_to_lock);
  if (!g.owns_lock()) return false;  // another thread of the connection is asking
  if (now < p.NextProbe.load(std::memory_order_relaxed)) return false;
  p.NextProbe.store(
      now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kServerProbeInterval).count(),
      std::memory_order_relaxed);
  return VornServerGone(p);
}

bool channelActive(VornClientPrivateType& p) {
  return std::atomic_ref<std::uint32_t>(p.Channel->Active).load(std::memory_order_acquire) == 1 && !serverEnded(p);
}

// Runs an export's body; any fault becomes VORN_ERROR_UNSPECIFIED and a null
// handle never reaches the body.
template <class F>
VornErrorType guarded(VornClientType* client, F body) {
  if (!client || !client->Private) return VORN_ERROR_UNSPECIFIED;
  try {
    return body(*priv(client));
  } catch (...) {
    return VORN_ERROR_UNSPECIFIED;
  }
}

VornErrorType requestError(VornRequestResult r, VornErrorType failure) {
  switch (r) {
    case VornRequestResult::Ok: return VORN_ERROR_SUCCESS;
    case VornRequestResult::MutexTimeout: return VORN_ERROR_SERVER_TIMEOUT;
    case VornRequestResult::EventFailed:
    case VornRequestResult::ServerGone: return VORN_ERROR_BROKEN_CONNECTION;
    default: return failure;
  }
}

// A folder of the named objects that cannot be used (a relative path, or
// one others may enter) reads as "no server" to every caller, and no error
// code carries the reason: it is said once per process on standard error.
void sayUnusableNamespace() {
  static std::atomic<bool> said{false};
  std::string why;
  if (plat::namespaceUsable(&why) || said.exchange(true)) return;
  std::fprintf(stderr, "Corvane: the folder of the named objects, %s, cannot be used: %s\n",
               plat::namespaceDir().c_str(), why.c_str());
}

void freeClient(VornClientType* client) {
  delete priv(client);
  delete client;
}

VornErrorType connect(VornClientType*& out, const char* shmName, VornProgramIdType programId) {
  out = nullptr;
  std::unique_ptr<VornClientType> client(new (std::nothrow) VornClientType{});
  std::unique_ptr<VornClientPrivateType> p(new (std::nothrow) VornClientPrivateType{});
  if (!client || !p) return VORN_ERROR_OUT_OF_MEMORY;
  if (!shmName) return VORN_ERROR_SERVER_NOT_FOUND;
  const std::string name = shmName;
  p->ProgramId = programId;

  const plat::Err mapped = plat::SharedMemory::open(name, p->Mapping);
  if (mapped == plat::Err::NoMemory) return VORN_ERROR_OUT_OF_MEMORY;
  if (mapped == plat::Err::Io) sayUnusableNamespace();
  if (mapped != plat::Err::Ok) return VORN_ERROR_SERVER_NOT_FOUND;
  if (p->Mapping.size() < VORN_SHM_SIZE) return VORN_ERROR_OUT_OF_MEMORY;
  p->Shm = static_cast<VornShmHeaderType*>(p->Mapping.data());
  // Acquire pairs with the server's release of the version it writes last.
  if (std::atomic_ref<std::uint32_t>(p->Shm->Version).load(std::memory_order_acquire) != VORN_SHM_VERSION)
    return VORN_ERROR_VERSION_CONFLICT;
  // Left by a server that ended while clients still held it: nobody would
  // answer, and a caller that hears "not found" may start a new server.
  if (VornServerGone(*p)) return VORN_ERROR_SERVER_NOT_FOUND;
  if (plat::NamedMutex::open(VornObjectName(name, "_CLMUT"), p->ClientMutex) != plat::Err::Ok ||
      plat::Event::open(VornObjectName(name, "_CRQEV"), p->RequestEvent) != plat::Err::Ok ||
      plat::Event::open(VornObjectName(name, "_SRSPEV"), p->ResponseEvent) != plat::Err::Ok)
    return VORN_ERROR_SERVER_NOT_FOUND;

  // The mutex stays held after the answer until the liveness object exists,
  // so the server's liveness scan cannot free the channel in between.
  VornErrorType result = VORN_ERROR_SUCCESS;
  const VornRequestResult r = VornControlRequest(
      *p, VORN_CMD_CONNECT, [&](VornShmHeaderType* h) { h->ProgramId = programId; },
      [&](VornShmHeaderType* h) {
        if (h->Status != VORN_STATUS_OK) {
          result = VORN_ERROR_CONNECTION_REFUSED;
          return;
        }
        const std::uint32_t index = h->Result;
        if (index >= VORN_MAX_PROGRAMS) {
          result = VORN_ERROR_CONNECTION_REFUSED;
          return;
        }
        p->Channel = reinterpret_cast<VornChannelType*>(reinterpret_cast<std::uint8_t*>(p->Shm) +
                                                        VORN_SHM_HEADER_SIZE + index * VORN_CHANNEL_SIZE);
        p->Connected = 1;
        if (programId == VORN_PID_AUTO) p->ProgramId = h->ProgramId & 0xFF;
        const int i = static_cast<int>(index);
        if (plat::Event::open(VornChannelEventName(name, "DL_DIE", i), p->DlDataInEvent) != plat::Err::Ok ||
            plat::Event::open(VornChannelEventName(name, "UL_DIE", i), p->UlDataInEvent) != plat::Err::Ok ||
            plat::Event::open(VornChannelEventName(name, "UL_FSE", i), p->UlFreeSpaceEvent) != plat::Err::Ok ||
            plat::Event::open(VornChannelEventName(name, "DL_FSE", i), p->DlFreeSpaceEvent) != plat::Err::Ok) {
          result = VORN_ERROR_SERVER_NOT_FOUND;
        } else {
          const std::string alive = VornAliveName(name, p->ProgramId);
          plat::Err e = plat::Event::create(alive, true, false, p->AliveEvent);
          // The server gave us this id, so no client of it holds the name:
          // its holder is a client of an earlier server of this name that
          // died, and keeps its event cut off from the name.
          if (e == plat::Err::Exists) e = plat::Event::recreate(alive, true, false, p->AliveEvent);
          if (e != plat::Err::Ok) result = VORN_ERROR_CONNECTION_REFUSED;
        }
        if (result == VORN_ERROR_SUCCESS) return;
        // The channel is ours until we give it back: with the mutex still
        // held, so that no other connect can have been given the id since.
        const std::uint32_t id = p->ProgramId;
        VornRequestHeld(
            *p, VORN_CMD_DISCONNECT, [id](VornShmHeaderType* hd) { hd->ProgramId = id; }, true);
      },
      false);
  if (r == VornRequestResult::MutexTimeout || r == VornRequestResult::ResponseTimeout)
    return VORN_ERROR_SERVER_TIMEOUT;
  if (r != VornRequestResult::Ok) return VORN_ERROR_BROKEN_CONNECTION;
  if (result != VORN_ERROR_SUCCESS) return result;

  client->UlDataInEvent = &p->UlDataInEvent;
  client->DlFreeSpaceEvent = &p->DlFreeSpaceEvent;
  client->Private = p.release();
  out = client.release();
  return VORN_ERROR_SUCCESS;
}

// The caller's view of its two events: only the handle's own two.
plat::Event* visibleEvent(VornClientType* client, void* event) {
  if (!event || (event != client->UlDataInEvent && event != client->DlFreeSpaceEvent)) return nullptr;
  return static_cast<plat::Event*>(event);
}

// Waits until one of `events` (manual-reset, so none is consumed) is set:
// VORN_ERROR_SUCCESS, VORN_ERROR_NO_DATA when Timeout ms ran out. A killed
// server never sets them again: the wait goes in slices and asks between
// them whether the server still lives, so a caller waiting without end
// hears of it (VORN_ERROR_BROKEN_CONNECTION).
VornErrorType waitInSlices(VornClientPrivateType& p, std::span<plat::Event* const> events, std::uint32_t timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::uint32_t slice = static_cast<std::uint32_t>(kServerProbeInterval.count());
    if (timeout != VORN_WAIT_INFINITE) {
      const long long spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // The last look takes no time: an event set just now still counts.
      slice = static_cast<std::uint32_t>(std::clamp<long long>(timeout - spent, 0, slice));
    }
    // Sleeps at once: watching awake for the event first cost slow traffic
    // a watch on every wait and, on a busy machine, whole time slices lost
    // to other programs, for no gain we could measure.
    const int got = plat::waitAny(events, slice);
    if (got >= 0) return VORN_ERROR_SUCCESS;
    if (got != -1) return VORN_ERROR_BROKEN_CONNECTION;
    // A look without waiting asks nothing more: a caller may poll so.
    if (slice == 0) return VORN_ERROR_NO_DATA;
    if (VornServerGone(p)) return VORN_ERROR_BROKEN_CONNECTION;
  }
}

}  // namespace

extern "C" {

CORVANE_API VornClientType* VornConnectLocal(VornErrorType* Error, const char* ShmName, VornProgramIdType ProgramId) {
  VornErrorType dummy;
  if (!Error) Error = &dummy;
  try {
    VornClientType* client = nullptr;
    *Error = connect(client, ShmName, ProgramId);
    return client;
  } catch (...) {
    *Error = VORN_ERROR_UNSPECIFIED;
    return nullptr;
  }
}

CORVANE_API VornClientType* VornConnectLocalAutoPid(VornErrorType* Error, const char* ShmName,
                                                    VornProgramIdType* ProgramIdOut) {
  VornClientType* client = VornConnectLocal(Error, ShmName, VORN_PID_AUTO);
  if (client && ProgramIdOut) *ProgramIdOut = static_cast<VornProgramIdType>(priv(client)->ProgramId);
  return client;
}

CORVANE_API void VornDisconnect(VornClientType* Client) {
  if (!Client || !Client->Private) return;
  try {
    VornClientPrivateType& p = *priv(Client);
    // A server that has ended takes no packets and answers no request: the
    // handle is freed at once.
    if (!VornServerGone(p)) {
      // A pause before the channel is freed, so that packets handed over
      // just before are still taken by the server's reader.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::uint32_t id = p.ProgramId;
      VornControlRequest(
          p, VORN_CMD_DISCONNECT, [id](VornShmHeaderType* h) { h->ProgramId = id; }, [](VornShmHeaderType*) {});
    }
  } catch (...) {
  }
  freeClient(Client);
}

CORVANE_API VornErrorType VornSendPacketToServer(VornClientType* Client, const VornLumoMessageType* Msg,
                                                 uint32_t Size) {
  return guarded(Client, [&](VornClientPrivateType& p) -> VornErrorType {
    if (!p.Connected) return VORN_ERROR_NO_DATA;
    if (!channelActive(p)) return VORN_ERROR_BROKEN_CONNECTION;
    // The server never takes a record above its packet buffer: such a
    // message would block the channel for good, so it is refused whole.
    // Size 0 is a record of its length word alone, which the server passes on.
    if (!Msg || Size > VORN_MAX_DOWNLINK_PACKET) return VORN_ERROR_UNSPECIFIED;
    std::lock_guard<std::mutex> g(p.WriteLock);
    VornDoubleBufferType* down = &p.Channel->DownLink;
    bool committed = false;
    const VornWriteResult r = VornWriterPrepare(down, p.DownLink, Size, &committed);
    if (committed) p.DlDataInEvent.set();
    if (r == VornWriteResult::Corrupt) return VORN_ERROR_BROKEN_CONNECTION;
    if (r != VornWriteResult::Written) return VORN_ERROR_NO_DATA;
    std::uint8_t* copy = VornWriterAppend(p.DownLink, Msg, Size);
    if (Size >= 5 && copy[4] == 0) {
      const std::uint16_t primitive = static_cast<std::uint16_t>(copy[2] | (copy[3] << 8));
      for (std::uint16_t s : kStampedPrimitives)
        if (s == primitive) copy[4] = static_cast<std::uint8_t>(p.ProgramId);
    }
    if (BpReaderIdle(down)) {
      VornWriterCommit(down, p.DownLink);
      p.DlDataInEvent.set();
    }
    return VORN_ERROR_SUCCESS;
  });
}

CORVANE_API VornErrorType VornSendPendingPacketsToServer(VornClientType* Client) {
  return guarded(Client, [&](VornClientPrivateType& p) -> VornErrorType {
    if (!p.Connected) return VORN_ERROR_NO_DATA;
    if (!channelActive(p)) return VORN_ERROR_BROKEN_CONNECTION;
    std::lock_guard<std::mutex> g(p.WriteLock);
    VornDoubleBufferType* down = &p.Channel->DownLink;
    if (!p.DownLink.Buffer || p.DownLink.Idx == 0 || !BpReaderIdle(down)) return VORN_ERROR_NO_DATA;
    VornWriterCommit(down, p.DownLink);
    p.DlDataInEvent.set();
    return VORN_ERROR_SUCCESS;
  });
}

CORVANE_API VornErrorType VornGetPacketFromServer(VornClientType* Client, VornLumoMessageType* Msg, uint32_t* Size) {
  return guarded(Client, [&](VornClientPrivateType& p) -> VornErrorType {
    if (!p.Connected) return VORN_ERROR_NO_DATA;
    if (!channelActive(p)) return VORN_ERROR_BROKEN_CONNECTION;
    if (!Msg || !Size) return VORN_ERROR_UNSPECIFIED;
    std::uint32_t len = 0;
    bool released = false;
    const VornReadResult r = VornReaderNext(&p.Channel->UpLink, p.UpLink, VORN_MAX_UPLINK_PACKET, Msg, &len, &released);
    if (released) p.UlFreeSpaceEvent.set();
    if (r == VornReadResult::Corrupt) return VORN_ERROR_BROKEN_CONNECTION;
    if (r != VornReadResult::Packet) return VORN_ERROR_NO_DATA;
    *Size = len;
    return VORN_ERROR_SUCCESS;
  });
}

CORVANE_API VornErrorType VornWaitForEvent(VornClientType* Client, void* Event, uint32_t Timeout) {
  return guarded(Client, [&](VornClientPrivateType& p) -> VornErrorType {
    plat::Event* e = visibleEvent(Client, Event);
    if (!e || !e->valid()) return VORN_ERROR_UNSPECIFIED;
    plat::Event* const one[] = {e};
    return waitInSlices(p, one, Timeout);
  });
}

CORVANE_API VornErrorType VornWaitForEvents(VornClientType* Client, uint32_t* Mask, uint32_t Timeout) {
  return guarded(Client, [&](VornClientPrivateType& p) -> VornErrorType {
    if (!Mask) return VORN_ERROR_UNSPECIFIED;
    const std::uint32_t asked = *Mask;
    if (asked == 0 || (asked & ~(VORN_EVENT_DATA_IN | VORN_EVENT_FREE_SPACE)) != 0) return VORN_ERROR_UNSPECIFIED;
    plat::Event* const in = static_cast<plat::Event*>(Client->UlDataInEvent);
    plat::Event* const space = static_cast<plat::Event*>(Client->DlFreeSpaceEvent);
    plat::Event* events[2];
    std::size_t n = 0;
    if (asked & VORN_EVENT_DATA_IN) events[n++] = in;
    if (asked & VORN_EVENT_FREE_SPACE) events[n++] = space;
    for (std::size_t i = 0; i < n; ++i)
      if (!events[i] || !events[i]->valid()) return VORN_ERROR_UNSPECIFIED;
    const VornErrorType r = waitInSlices(p, std::span<plat::Event* const>(events, n), Timeout);
    // Every asked event that is set, not only the one that ended the wait:
    // a caller then reads and sends in one round.
    std::uint32_t set = 0;
    if (r == VORN_ERROR_SUCCESS) {
      if ((asked & VORN_EVENT_DATA_IN) && in->isSet()) set |= VORN_EVENT_DATA_IN;
      if ((asked & VORN_EVENT_FREE_SPACE) && space->isSet()) set |= VORN_EVENT_FREE_SPACE;
    }
    *Mask = set;
    return r;
  });
}

CORVANE_API VornErrorType VornResetEvent(VornClientType* Client, void* Event) {
  return guarded(Client, [&](VornClientPrivateType&) -> VornErrorType {
    plat::Event* e = visibleEvent(Client, Event);
    if (!e || !e->valid()) return VORN_ERROR_UNSPECIFIED;
    return e->reset() ? VORN_ERROR_SUCCESS : VORN_ERROR_UNSPECIFIED;
  });
}

CORVANE_API VornErrorType VornStopServer(VornClientType* Client) {
  return guarded(Client, [&](VornClientPrivateType& p) {
    VornErrorType e = VORN_ERROR_FAILED_TO_STOP_SERVER;
    const auto r = VornControlRequest(
        p, VORN_CMD_STOP_SERVER, [](VornShmHeaderType*) {},
        [&](VornShmHeaderType* h) { e = h->Status == VORN_STATUS_OK ? VORN_ERROR_SUCCESS : e; });
    return r == VornRequestResult::Ok ? e : requestError(r, VORN_ERROR_FAILED_TO_STOP_SERVER);
  });
}

CORVANE_API VornErrorType VornSetTransportLayer(VornClientType* Client, VornTlIdType TlId,
                                                const VornTlParametersType* TlParameters) {
  return guarded(Client, [&](VornClientPrivateType& p) {
    VornTlParametersType params{};
    if (TlParameters) params = *TlParameters;
    VornErrorType e = VORN_ERROR_FAILED_TO_SET_TL;
    const auto r = VornControlRequest(
        p, VORN_CMD_SET_TL,
        [&](VornShmHeaderType* h) {
          h->ProgramId = p.ProgramId;
          h->TlId = TlId;
          h->TlParameters = params;
        },
        [&](VornShmHeaderType* h) {
          if (h->Status == VORN_STATUS_OK) e = VORN_ERROR_SUCCESS;
          else if (h->Status == VORN_STATUS_BUSY) e = VORN_ERROR_FAILED_TO_SET_TL_BUSY;
        });
    return r == VornRequestResult::Ok ? e : requestError(r, VORN_ERROR_FAILED_TO_SET_TL);
  });
}

CORVANE_API VornErrorType VornGetTransportLayer(VornClientType* Client, VornTlIdType* TlId,
                                                VornTlParametersType* TlParameters) {
  return guarded(Client, [&](VornClientPrivateType& p) {
    if (!TlId || !TlParameters) return VORN_ERROR_UNSPECIFIED;
    VornErrorType e = VORN_ERROR_FAILED_TO_GET_TL;
    const auto r = VornControlRequest(
        p, VORN_CMD_GET_TL, [&](VornShmHeaderType* h) { h->ProgramId = p.ProgramId; },
        [&](VornShmHeaderType* h) {
          if (h->Status != VORN_STATUS_OK) return;
          *TlId = h->TlId;
          *TlParameters = h->TlParameters;
          e = VORN_ERROR_SUCCESS;
        });
    return r == VornRequestResult::Ok ? e : requestError(r, VORN_ERROR_FAILED_TO_GET_TL);
  });
}

CORVANE_API VornErrorType VornGetServerVersion(VornClientType* Client, VornVersionInfoType* Version) {
  return guarded(Client, [&](VornClientPrivateType& p) {
    if (!Version) return VORN_ERROR_UNSPECIFIED;
    VornErrorType e = VORN_ERROR_FAILED_TO_GET_VERSION;
    const auto r = VornControlRequest(
        p, VORN_CMD_GET_VERSION, [](VornShmHeaderType*) {},
        [&](VornShmHeaderType* h) {
          if (h->Status != VORN_STATUS_OK) return;
          *Version = h->ServerVersion;
          e = VORN_ERROR_SUCCESS;
        });
    return r == VornRequestResult::Ok ? e : requestError(r, VORN_ERROR_FAILED_TO_GET_VERSION);
  });
}

CORVANE_API VornErrorType VornGetConnectionCount(VornClientType* Client, uint32_t* Count) {
  return guarded(Client, [&](VornClientPrivateType& p) {
    if (!Count) return VORN_ERROR_UNSPECIFIED;
    VornErrorType e = VORN_ERROR_SERVER_TIMEOUT;
    const auto r = VornControlRequest(
        p, VORN_CMD_GET_CONNECTION_COUNT, [](VornShmHeaderType*) {},
        [&](VornShmHeaderType* h) {
          if (h->Status != VORN_STATUS_OK) return;
          *Count = h->Result;
          e = VORN_ERROR_SUCCESS;
        });
    return r == VornRequestResult::Ok ? e : requestError(r, VORN_ERROR_SERVER_TIMEOUT);
  });
}

CORVANE_API VornErrorType VornGetClientDllVersion(VornVersionInfoType* Version) {
  *Version = kClientVersion;
  return VORN_ERROR_SUCCESS;
}

CORVANE_API VornErrorType VornStartServer(const char* ExePath, const char* ShmName, VornStartFlagsType Flags) {
  try {
    if (!ExePath) return VORN_ERROR_FAILED_TO_START_SERVER;
    // A server given an empty name takes the default one: it would run on
    // where the caller, waiting for "", never finds it.
    if (ShmName && !*ShmName) return VORN_ERROR_FAILED_TO_START_SERVER;
    if (ShmName && plat::objectExists(ShmName)) return VORN_ERROR_RESOURCE_CONFLICT;
    // One argument per option: a server name holding blanks or dashes stays
    // one name and can never add options of its own.
    std::vector<std::string> args{"Quayhold"};
    if (ShmName) args.push_back(std::string("-n") + ShmName);
    if (!(Flags & VORN_START_KEEP_SERVER_CONFIG)) {
      args.push_back("-i");
      args.push_back("-mclientconfig");
    }
    if (Flags & VORN_START_STEALTH) args.push_back("-mstealth");
    if (Flags & VORN_START_LOG_NONE) args.push_back("-lnone");
    if (Flags & VORN_START_LOG_BIN) args.push_back("-lbin");
    if (Flags & VORN_START_LOG_DATA) args.push_back("-ldata");
    if (Flags & VORN_START_LOG_DATA_TO_SCREEN) args.push_back("-ldatatoscreen");
    // The server reports its start through a pipe of ours and lets go of
    // it once it serves: what it says reaches our standard error only when
    // this call fails or the server that serves is ours.
    VornStartReport report;
    if (!report.valid()) return VORN_ERROR_FAILED_TO_START_SERVER;
    const std::vector<std::string> env = VornStartReport::MarkedEnvironment();
    const bool spawned = plat::spawnDetached(ExePath, args, {}, report.ServerEnd(), &env);
    report.AfterStart();
    if (!spawned) return VORN_ERROR_FAILED_TO_START_SERVER;

    // Ready means the server wrote its layout version, which it does last.
    // A dead server's memory that clients still hold is not the new one.
    const std::string name = ShmName ? ShmName : "Quayhold";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      report.Read(std::chrono::milliseconds(10));
      const bool ready = VornProbeServer(name) == VornServerProbe::Ready;
      // Ours serves, or ours is out and another one serves: it lost the race.
      if (ready && (report.Serving() || report.Ended())) {
        if (report.Serving()) report.Show(false);
        return VORN_ERROR_SUCCESS;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        if (ready) return VORN_ERROR_SUCCESS;
        break;
      }
    }
    report.Show(true);
    return VORN_ERROR_FAILED_TO_START_SERVER;
  } catch (...) {
    return VORN_ERROR_FAILED_TO_START_SERVER;
  }
}

CORVANE_API const char* VornGetErrorString(VornErrorType Error) { return VornErrorName(static_cast<std::uint32_t>(Error)); }

}  // extern "C"
