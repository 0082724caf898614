// Sending and taking one packet through a client of the channel, sleeping on
// the client's events up to a deadline instead of spinning.
// Threads: the thread that owns the client.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Corvane.h"
#include "Deadline.h"
#include "NamedObjects.h"

namespace qhtest {

inline plat::Event& dataInEvent(VornClientType* c) { return *static_cast<plat::Event*>(c->UlDataInEvent); }
inline plat::Event& freeSpaceEvent(VornClientType* c) { return *static_cast<plat::Event*>(c->DlFreeSpaceEvent); }

inline std::uint32_t waitMs(Clock::time_point deadline) {
  return deadline == kForever ? plat::kInfinite : msLeft(deadline);
}

// Takes one packet, waiting for the up-link's data-in event up to the
// deadline; VORN_ERROR_NO_DATA when none came, any other error at once.
inline VornErrorType receivePacket(VornClientType* c, VornLumoMessageType& m, std::uint32_t& size,
                                   Clock::time_point deadline) {
  for (;;) {
    dataInEvent(c).reset();  // before the get: a hand-over after it sets the event again
    const VornErrorType e = VornGetPacketFromServer(c, &m, &size);
    if (e != VORN_ERROR_NO_DATA) return e;
    if (dataInEvent(c).wait(waitMs(deadline)) != plat::WaitResult::Signalled) return e;
  }
}

// The same, as bool, for the tests' ASSERT_TRUE.
inline bool receivePacket(VornClientType* c, VornLumoMessageType& m, std::uint32_t& size,
                          std::chrono::milliseconds limit = kWaitLimit) {
  return receivePacket(c, m, size, after(limit)) == VORN_ERROR_SUCCESS;
}

// The packet's bytes; the message record is on the heap, being 64 KiB.
inline bool receivePacket(VornClientType* c, std::vector<std::uint8_t>& out,
                          std::chrono::milliseconds limit = kWaitLimit) {
  auto m = std::make_unique<VornLumoMessageType>();
  std::uint32_t size = 0;
  if (receivePacket(c, *m, size, after(limit)) != VORN_ERROR_SUCCESS) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(m.get());
  out.assign(b, b + size);
  return true;
}

// Appends one packet, waiting on the free-space event while both down-link
// buffers are with the server; VORN_ERROR_NO_DATA when none came free.
inline VornErrorType sendPacket(VornClientType* c, const VornLumoMessageType& m, std::uint32_t size,
                                Clock::time_point deadline) {
  for (;;) {
    freeSpaceEvent(c).reset();  // before the try: a release after it sets the event again
    const VornErrorType e = VornSendPacketToServer(c, &m, size);
    if (e != VORN_ERROR_NO_DATA) return e;
    if (freeSpaceEvent(c).wait(waitMs(deadline)) != plat::WaitResult::Signalled) return e;
  }
}

}  // namespace qhtest
