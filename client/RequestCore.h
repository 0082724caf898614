// What the target requests and the hexadecimal-text calls share: the one
// message record of the process, the lock that gives it to one exchange at a
// time, the send-and-hand-over step and the wait for a confirm primitive.
// Threads: any; an exchange holds a RecordLease from building its request
// until it has read the confirm, so concurrent callers queue up instead of
// overwriting each other's record.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "ClientPrivate.h"

namespace corvane {

// The process-wide message record and its size, held under a lock.
class RecordLease {
 public:
  RecordLease();
  ~RecordLease();
  RecordLease(const RecordLease&) = delete;
  RecordLease& operator=(const RecordLease&) = delete;

  VornLumoMessageType& Msg();
  std::uint8_t* Bytes() { return reinterpret_cast<std::uint8_t*>(&Msg()); }
  std::uint32_t& Size();

 private:
  std::unique_lock<std::mutex> lock_;
};

inline constexpr std::uint32_t kRecordSize = sizeof(VornLumoMessageType);

inline std::uint16_t Primitive(const std::uint8_t* m) { return static_cast<std::uint16_t>(m[2] | (m[3] << 8)); }

// Little-endian field access in a message.
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint8_t ProgramIdOf(VornClientType* c) { return static_cast<std::uint8_t>(priv(c)->ProgramId); }

// Runs an export's body; a null handle and any fault give
// VORN_ERROR_UNSPECIFIED, as every handle-taking export does.
template <class F>
VornErrorType Guarded(VornClientType* client, F body) {
  if (!client || !client->Private) return VORN_ERROR_UNSPECIFIED;
  try {
    return body();
  } catch (...) {
    return VORN_ERROR_UNSPECIFIED;
  }
}

// Sends the message and hands the buffer to the server at once; the
// hand-over's own result does not matter (nothing pending is fine).
VornErrorType SendAndHandOver(VornClientType* c, const VornLumoMessageType* m, std::uint32_t size);

// Takes messages of the connection into `rx` until one carries `primitive`
// (others are dropped). 0 with the message and its size; 8 when more than
// timeoutMs ms passed without it; any other receive error as it came.
// Sleeps on the channel's up-link data-in event between looks.
VornErrorType WaitForPrimitive(VornClientType* c, std::uint16_t primitive, std::uint32_t timeoutMs,
                               VornLumoMessageType& rx, std::uint32_t& rxSize);

}  // namespace corvane
