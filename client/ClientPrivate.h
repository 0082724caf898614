// One connection's private state, behind VornClientType::Private.
// Threads: the caller's; WriteLock guards the down-link writer, the up-link
// reader belongs to one reading thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "Corvane.h"
#include "NamedObjects.h"
#include "TimedMutex.h"
#include "Vorn.h"

struct VornClientPrivateType {
  // One control request of this connection at a time: the named mutex is
  // per process handle, so two threads of one connection queue here first.
  plat::TimedMutex RequestLock;
  plat::NamedMutex ClientMutex;
  plat::Event RequestEvent;
  plat::Event ResponseEvent;
  plat::Event DlDataInEvent;
  plat::Event UlFreeSpaceEvent;
  plat::SharedMemory Mapping;
  plat::Event AliveEvent;
  std::mutex WriteLock;
  VornShmHeaderType* Shm = nullptr;
  VornChannelType* Channel = nullptr;
  std::uint32_t Connected = 0;
  VornReaderState UpLink;
  VornWriterState DownLink;
  std::uint32_t ProgramId = 0;
  // The handle's two visible events live here; the handle points at them.
  plat::Event UlDataInEvent;
  plat::Event DlFreeSpaceEvent;
  // Set once the server is found to have ended (killed, which left Active
  // set, or stopped), or its name taken over by a new server.
  std::atomic<bool> ServerGone{false};
  // Whether it has ended is asked by the packet calls, now and then:
  // NextProbe (steady-clock ticks) says when, ProbeLock lets one thread at a
  // time ask.
  std::mutex ProbeLock;
  std::atomic<std::int64_t> NextProbe{0};
};

inline VornClientPrivateType* priv(VornClientType* c) { return static_cast<VornClientPrivateType*>(c->Private); }

// Whether the server of this connection's shared memory has ended: a
// control request to it would only run into its time-out. A few system
// calls, so asked once per request and between the slices of its wait, not
// per packet.
inline bool VornServerGone(VornClientPrivateType& p) {
  if (p.ServerGone.load(std::memory_order_relaxed)) return true;
  if (!p.Mapping.valid() || !p.Mapping.creatorGone()) return false;
  p.ServerGone.store(true, std::memory_order_relaxed);
  return true;
}

// Result of one control request through the header.
enum class VornRequestResult { Ok, MutexTimeout, MutexFailed, EventFailed, ResponseTimeout, ServerGone };

// Sends one control request: takes the client mutex, writes the request
// with `input`, waits for the answer that carries this request's own
// counter, and reads it with `output` while still holding the mutex. A
// server that has ended is not asked, nor waited for once it ends while the
// request waits (ServerGone).
// The request alone, for a caller inside `output` of VornControlRequest,
// which holds the mutex: a second request with no other client's between.
template <class In>
VornRequestResult VornRequestHeld(VornClientPrivateType& p, std::uint32_t command, In input, bool resetAfter);
template <class In, class Out>
VornRequestResult VornControlRequest(VornClientPrivateType& p, std::uint32_t command, In input, Out output,
                                     bool resetAfter = true);
#include "ControlRequest.inl"
