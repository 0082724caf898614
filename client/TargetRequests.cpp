// Ready-made exchanges with the target: build a request, send it, wait for
// its confirm, check the echoed fields and copy the values out.
// Threads: any; one exchange at a time per process (RecordLease), and while
// it waits it is the connection's only reader.
#include <algorithm>
#include <array>
#include <chrono>

#include "RequestCore.h"

namespace corvane {

namespace {

std::mutex gRecordLock;
VornLumoMessageType gRecord;
std::uint32_t gRecordSize = 0;

// Target-link primitives.
enum : std::uint16_t {
  LUMO_TEST_CONNECTION_REQ = 0xFF00,
  LUMO_MEMORY_READ_REQ = 0xF0E0,
  LUMO_MEMORY_READ_CFM = 0xF0E1,
  LUMO_MEMORY_WRITE_REQ = 0xF0E2,
  LUMO_MEMORY_WRITE_CFM = 0xF0E3,
  LUMO_MEMORY_SET_REQ = 0xF0E4,
  LUMO_MEMORY_SET_CFM = 0xF0E5,
  LUMO_MEMORY_SET_DEFAULT_REQ = 0xF0E6,
  LUMO_MEMORY_SET_DEFAULT_CFM = 0xF0E7,
  LUMO_GET_VERSION_REQ = 0xF0F0,
  LUMO_GET_VERSION_CFM = 0xF0F1,
  LUMO_GET_SW_BUILD_INFO_REQ = 0xF0F2,
  LUMO_GET_SW_BUILD_INFO_CFM = 0xF0F3,
  LUMO_RAM_WRITE_REQ = 0xF030,
  LUMO_RAM_READ_REQ = 0xF031,
  LUMO_RAM_READ_CFM = 0xF032,
  LUMO_RAM_SET_REQ = 0xF034,
  LUMO_RAM_SET_CFM = 0xF035,
  LUMO_NVS_SET_DEFAULT_REQ = 0xF119,
  LUMO_NVS_SET_DEFAULT_CFM = 0xF11A,
  LUMO_NVS_READ_REQ = 0xF11B,
  LUMO_NVS_READ_CFM = 0xF11C,
  LUMO_NVS_WRITE_REQ = 0xF11D,
  LUMO_NVS_WRITE_CFM = 0xF11E,
};

// Writes the common head: program id, task id 0, primitive; with `pidAgain`
// also the program id in byte 4 and 0 in byte 5.
void Head(std::uint8_t* b, VornClientType* c, std::uint16_t primitive, bool pidAgain) {
  b[0] = ProgramIdOf(c);
  b[1] = 0;
  Put16(b + 2, primitive);
  if (pidAgain) {
    b[4] = ProgramIdOf(c);
    b[5] = 0;
  }
}

// The common shape of a request with a confirm. `build` writes the request
// into the record and returns its size (0: refused, nothing sent); `check`
// judges the confirm (echo fields, enough bytes) and copies the outputs.
// Callables are taken as they are, not as std::function: building one may
// allocate before the export's fault guard runs.
template <class Build, class Check>
VornErrorType Exchange(VornClientType* c, std::uint32_t timeout, std::uint16_t confirm, const Build& build,
                       const Check& check) {
  return Guarded(c, [&]() -> VornErrorType {
    RecordLease lease;
    const std::uint32_t size = build(lease.Bytes());
    if (size == 0) return VORN_ERROR_UNSPECIFIED;
    lease.Size() = size;
    const VornErrorType sent = SendAndHandOver(c, &lease.Msg(), size);
    if (sent != VORN_ERROR_SUCCESS) return sent;
    if (timeout == 0) return VORN_ERROR_SUCCESS;
    const VornErrorType waited = WaitForPrimitive(c, confirm, timeout, lease.Msg(), lease.Size());
    if (waited != VORN_ERROR_SUCCESS) return waited;
    return check(lease.Bytes(), lease.Size());
  });
}

// Confirms that carry nothing but the echoed area in bytes 4-5.
VornErrorType CheckArea(const std::uint8_t* m, std::uint32_t size, std::uint16_t area) {
  if (size < 6 || Get16(m + 4) != area) return VORN_ERROR_UNSPECIFIED;
  return VORN_ERROR_SUCCESS;
}

VornErrorType NoCheck(const std::uint8_t*, std::uint32_t) { return VORN_ERROR_SUCCESS; }

}  // namespace

RecordLease::RecordLease() : lock_(gRecordLock) {}
RecordLease::~RecordLease() = default;
VornLumoMessageType& RecordLease::Msg() { return gRecord; }
std::uint32_t& RecordLease::Size() { return gRecordSize; }

VornErrorType SendAndHandOver(VornClientType* c, const VornLumoMessageType* m, std::uint32_t size) {
  const VornErrorType e = VornSendPacketToServer(c, m, size);
  if (e == VORN_ERROR_SUCCESS) VornSendPendingPacketsToServer(c);
  return e;
}

VornErrorType WaitForPrimitive(VornClientType* c, std::uint16_t primitive, std::uint32_t timeoutMs,
                               VornLumoMessageType& rx, std::uint32_t& rxSize) {
  using Clock = std::chrono::steady_clock;
  auto* dataIn = static_cast<plat::Event*>(c->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(c->DlFreeSpaceEvent);
  std::array<plat::Event*, 2> events{dataIn, freeSpace};
  const auto start = Clock::now();
  // The caller may wait on these events too (they are visible in the
  // handle): what we reset is set again on the way out, so that records we
  // leave behind still wake that caller. A spare wake costs one empty look;
  // a lost one would stall it.
  bool resetByUs = false;
  struct Restore {
    std::array<plat::Event*, 2>& events;
    bool& armed;
    ~Restore() {
      if (armed)
        for (plat::Event* e : events) e->set();
    }
  } restore{events, resetByUs};
  bool armed = false;  // reset since the last empty look
  for (;;) {
    std::uint32_t size = 0;
    const VornErrorType e = VornGetPacketFromServer(c, &rx, &size);
    if (e == VORN_ERROR_SUCCESS) {
      // Messages of other primitives are not the caller's concern here.
      if (size >= 4 && Primitive(reinterpret_cast<const std::uint8_t*>(&rx)) == primitive) {
        rxSize = size;
        return VORN_ERROR_SUCCESS;
      }
      continue;
    }
    if (e != VORN_ERROR_NO_DATA) return e;
    // The request may still sit in a partly filled down-link buffer because
    // the server held the other one when it was sent: no confirm can come
    // before it is handed over, so it goes as soon as a buffer is free.
    VornSendPendingPacketsToServer(c);
    if (!armed) {
      // Reset, then look once more before sleeping: the server commits or
      // releases a buffer before it sets the event, so nothing in between
      // is missed.
      for (plat::Event* ev : events) ev->reset();
      armed = resetByUs = true;
      continue;
    }
    const auto elapsed =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (elapsed > timeoutMs) return VORN_ERROR_SERVER_TIMEOUT;
    // Sleep past the limit by one millisecond, so the next empty look sees
    // "more than Timeout" and ends the wait.
    const std::uint64_t left = std::min<std::uint64_t>(std::uint64_t(timeoutMs) - elapsed + 1, plat::kInfinite - 1);
    plat::waitAny(events, static_cast<std::uint32_t>(left));
    armed = false;
  }
}

}  // namespace corvane

using namespace corvane;

extern "C" {

CORVANE_API VornErrorType VornSendPacketToServerAndWait(VornClientType* Client, uint32_t Timeout,
                                                        const VornLumoMessageType* Tx, uint32_t TxSize,
                                                        uint16_t Primitive, VornLumoMessageType* Rx,
                                                        uint32_t* RxSize) {
  return Guarded(Client, [&]() -> VornErrorType {
    if (!Tx || !Rx || !RxSize) return VORN_ERROR_UNSPECIFIED;
    RecordLease lease;
    // Sent straight from Tx: the send copies it into the channel, so Rx may
    // be the same record.
    const VornErrorType sent = SendAndHandOver(Client, Tx, TxSize);
    if (sent != VORN_ERROR_SUCCESS) return sent;
    const VornErrorType waited = WaitForPrimitive(Client, Primitive, Timeout, lease.Msg(), lease.Size());
    if (waited != VORN_ERROR_SUCCESS) return waited;
    std::memcpy(Rx, &lease.Msg(), lease.Size());
    *RxSize = lease.Size();
    return VORN_ERROR_SUCCESS;
  });
}

CORVANE_API VornErrorType VornTestTargetConnection(VornClientType* Client, uint32_t Timeout) {
  return Exchange(
      Client, Timeout, LUMO_TEST_CONNECTION_REQ,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_TEST_CONNECTION_REQ, false);
        return 4;
      },
      NoCheck);
}

CORVANE_API VornErrorType VornGetLumoVersion(VornClientType* Client, uint32_t Timeout, uint32_t* Version) {
  if (!Version) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_GET_VERSION_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_GET_VERSION_REQ, true);
        return 6;
      },
      [&](const std::uint8_t* m, std::uint32_t size) {
        if (size < 8) return VORN_ERROR_UNSPECIFIED;
        *Version = Get32(m + 4);
        return VORN_ERROR_SUCCESS;
      });
}

CORVANE_API VornErrorType VornGetSwBuildInfo(VornClientType* Client, uint32_t Timeout, uint32_t* Value1,
                                             uint16_t* Value2, uint32_t* Value3, uint32_t* Value4, uint8_t* Length,
                                             char* Text) {
  if (!Value1 || !Value2 || !Value3 || !Value4 || !Length || (!Text && *Length > 0)) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_GET_SW_BUILD_INFO_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_GET_SW_BUILD_INFO_REQ, false);
        return 4;
      },
      [&](const std::uint8_t* m, std::uint32_t size) {
        // The whole text that the confirm announces must be there.
        if (size < 24 || size < 24u + m[23]) return VORN_ERROR_UNSPECIFIED;
        *Value1 = Get32(m + 4);
        *Value2 = Get16(m + 12);
        *Value3 = Get32(m + 14);
        *Value4 = Get32(m + 18);
        const std::uint8_t textLen = m[23];
        const std::uint8_t room = *Length;
        const std::uint8_t copied = std::min(textLen, room);
        std::memcpy(Text, m + 24, copied);
        if (copied < room) std::memset(Text + copied, 0, room - copied);
        *Length = textLen;
        return VORN_ERROR_SUCCESS;
      });
}

CORVANE_API VornErrorType VornMemoryRead(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                         uint16_t Length, uint8_t* Data) {
  if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_MEMORY_READ_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_MEMORY_READ_REQ, true);
        Put16(b + 6, Area);
        Put32(b + 8, Address);
        Put16(b + 12, Length);
        return 14;
      },
      [&](const std::uint8_t* m, std::uint32_t size) {
        if (size < 12u + Length) return VORN_ERROR_UNSPECIFIED;
        if (Get16(m + 4) != Area || Get32(m + 6) != Address || Get16(m + 10) != Length) return VORN_ERROR_UNSPECIFIED;
        std::memcpy(Data, m + 12, Length);
        return VORN_ERROR_SUCCESS;
      });
}

CORVANE_API VornErrorType VornMemoryWrite(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                          uint16_t Length, const uint8_t* Data) {
  if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_MEMORY_WRITE_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        // 14 + 65,535 bytes would run past the record: refused, not built.
        if (14u + Length > kRecordSize) return 0;
        Head(b, Client, LUMO_MEMORY_WRITE_REQ, true);
        Put16(b + 6, Area);
        Put32(b + 8, Address);
        Put16(b + 12, Length);
        if (Length) std::memcpy(b + 14, Data, Length);
        return 14u + Length;
      },
      [&](const std::uint8_t* m, std::uint32_t size) { return CheckArea(m, size, Area); });
}

CORVANE_API VornErrorType VornMemorySet(VornClientType* Client, uint32_t Timeout, uint16_t Area, uint32_t Address,
                                        uint32_t Count, uint8_t Value) {
  return Exchange(
      Client, Timeout, LUMO_MEMORY_SET_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_MEMORY_SET_REQ, true);
        Put16(b + 6, Area);
        Put32(b + 8, Address);
        Put32(b + 12, Count);
        b[16] = Value;
        return 17;
      },
      [&](const std::uint8_t* m, std::uint32_t size) { return CheckArea(m, size, Area); });
}

CORVANE_API VornErrorType VornMemorySetDefault(VornClientType* Client, uint32_t Timeout, uint16_t Area,
                                               uint32_t Address) {
  return Exchange(
      Client, Timeout, LUMO_MEMORY_SET_DEFAULT_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_MEMORY_SET_DEFAULT_REQ, true);
        Put16(b + 6, Area);
        Put32(b + 8, Address);
        return 12;
      },
      [&](const std::uint8_t* m, std::uint32_t size) { return CheckArea(m, size, Area); });
}

CORVANE_API VornErrorType VornRamRead(VornClientType* Client, uint32_t Timeout, uint32_t Address, uint8_t Length,
                                      uint8_t* Data) {
  if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_RAM_READ_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_RAM_READ_REQ, true);
        Put32(b + 6, Address);
        b[10] = Length;
        return 11;
      },
      [&](const std::uint8_t* m, std::uint32_t size) {
        if (size < 9u + Length) return VORN_ERROR_UNSPECIFIED;
        if (Get32(m + 4) != Address || m[8] != Length) return VORN_ERROR_UNSPECIFIED;
        std::memcpy(Data, m + 9, Length);
        return VORN_ERROR_SUCCESS;
      });
}

CORVANE_API VornErrorType VornRamWrite(VornClientType* Client, uint32_t Address, uint8_t Length, const uint8_t* Data) {
  return Guarded(Client, [&]() -> VornErrorType {
    if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
    RecordLease lease;
    std::uint8_t* b = lease.Bytes();
    Head(b, Client, LUMO_RAM_WRITE_REQ, false);
    Put32(b + 4, Address);
    b[8] = Length;
    if (Length) std::memcpy(b + 9, Data, Length);
    lease.Size() = 9u + Length;
    return SendAndHandOver(Client, &lease.Msg(), lease.Size());
  });
}

CORVANE_API VornErrorType VornRamSet(VornClientType* Client, uint32_t Timeout, uint32_t Address, uint32_t Count,
                                     uint8_t Value) {
  return Exchange(
      Client, Timeout, LUMO_RAM_SET_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_RAM_SET_REQ, true);
        Put32(b + 6, Address);
        Put32(b + 10, Count);
        b[14] = Value;
        return 15;
      },
      NoCheck);
}

CORVANE_API VornErrorType VornNvsRead(VornClientType* Client, uint32_t Timeout, uint16_t Address, uint8_t Length,
                                      uint8_t* Data) {
  if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_NVS_READ_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_NVS_READ_REQ, true);
        Put16(b + 6, Address);
        b[8] = Length;
        return 9;
      },
      [&](const std::uint8_t* m, std::uint32_t size) {
        if (size < 7u + Length) return VORN_ERROR_UNSPECIFIED;
        if (Get16(m + 4) != Address || m[6] != Length) return VORN_ERROR_UNSPECIFIED;
        std::memcpy(Data, m + 7, Length);
        return VORN_ERROR_SUCCESS;
      });
}

CORVANE_API VornErrorType VornNvsWrite(VornClientType* Client, uint32_t Timeout, uint16_t Address, uint8_t Length,
                                       const uint8_t* Data) {
  if (!Data && Length > 0) return VORN_ERROR_UNSPECIFIED;
  return Exchange(
      Client, Timeout, LUMO_NVS_WRITE_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        Head(b, Client, LUMO_NVS_WRITE_REQ, true);
        Put16(b + 6, Address);
        b[8] = Length;
        if (Length) std::memcpy(b + 9, Data, Length);
        return 9u + Length;
      },
      NoCheck);
}

CORVANE_API VornErrorType VornNvsSetDefault(VornClientType* Client, uint32_t Timeout) {
  return Exchange(
      Client, Timeout, LUMO_NVS_SET_DEFAULT_CFM,
      [&](std::uint8_t* b) -> std::uint32_t {
        // Byte 4 carries the program id, as in the other requests, rather
        // than whatever the record held from the call before.
        Head(b, Client, LUMO_NVS_SET_DEFAULT_REQ, false);
        b[4] = ProgramIdOf(Client);
        return 5;
      },
      NoCheck);
}

}  // extern "C"
