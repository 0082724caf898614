// Threads: see TargetSim.h.
#include "TargetSim.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "PcSimClient.h"

namespace {

// Caps a fill's count at 1048576 bytes, bounding the map entries one request can add.
constexpr std::uint32_t kMaxFill = 1u << 20;

// Little-endian helpers: Get16 of 34 12 is 0x1234, and Add16 writes it back the same way.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Add16(std::vector<std::uint8_t>& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v));
  m.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Add32(std::vector<std::uint8_t>& m, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Answer head: the requester's id (the router delivers by byte 0), its
// task id, the primitive.
std::vector<std::uint8_t> Answer(const std::uint8_t* req, std::uint16_t primitive) {
  // A request starting 07 03 gets an answer starting 07 03, then the answer primitive low byte
  // first.
  std::vector<std::uint8_t> m{req[0], req[1]};
  Add16(m, primitive);
  return m;
}

}  // namespace

TargetSim::TargetSim(VornClientType* conn) : TargetSim(conn, Info()) {}

TargetSim::TargetSim(VornClientType* conn, Info info)
    : conn_(conn), info_(std::move(info)), quit_(plat::Event::createUnnamed(true, false)) {}

void TargetSim::Stop() { quit_.set(); }

// memory_ keys hold the area in the high 32 bits and the address in the low ones: area 2, address
// 0x10 gives 0x200000010. Bytes never written read as 0, here and in Ram and Nvs.
std::uint8_t TargetSim::Memory(std::uint16_t area, std::uint32_t address) {
  std::lock_guard<std::mutex> g(memLock_);
  auto it = memory_.find(std::uint64_t(area) << 32 | address);
  return it == memory_.end() ? 0 : it->second;
}

std::uint8_t TargetSim::Ram(std::uint32_t address) {
  std::lock_guard<std::mutex> g(memLock_);
  auto it = ram_.find(address);
  return it == ram_.end() ? 0 : it->second;
}

std::uint8_t TargetSim::Nvs(std::uint16_t address) {
  std::lock_guard<std::mutex> g(memLock_);
  auto it = nvs_.find(address);
  return it == nvs_.end() ? 0 : it->second;
}

// Every request starts with the requester's two bytes and a little-endian primitive at bytes 2 and
// 3; each case checks its own minimum size and yields at most one answer. requests_ counts handled
// requests and is taken back for unknown primitives; the lock covers all three maps, so the
// readers above never see a half-applied write.
std::vector<std::vector<std::uint8_t>> TargetSim::Handle(const std::uint8_t* r, std::uint32_t size) {
  if (size < 4) return {};
  ++requests_;
  std::lock_guard<std::mutex> g(memLock_);
  const std::uint16_t primitive = Get16(r + 2);
  // mem creates a missing entry while peek only reads, so answering a read never adds entries.
  auto mem = [&](std::uint16_t area, std::uint32_t a) -> std::uint8_t& { return memory_[std::uint64_t(area) << 32 | a]; };
  auto peek = [](const auto& map, auto key) -> std::uint8_t {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  };
  std::vector<std::uint8_t> m;
  switch (primitive) {
    case 0xFF00:  // connection test: answered with the same primitive
      return {Answer(r, 0xFF00)};
    case 0xF0F0:
      m = Answer(r, 0xF0F1);
      Add32(m, info_.LumoVersion);
      return {m};
    case 0xF0F2: {
      m = Answer(r, 0xF0F3);
      Add32(m, info_.Build1);
      Add32(m, 0);
      Add16(m, info_.Build2);
      Add32(m, info_.Build3);
      Add32(m, info_.Build4);
      // The text is capped at 255 to fit its one-byte length, which follows a zero byte.
      const std::size_t len = std::min<std::size_t>(info_.BuildText.size(), 255);
      m.push_back(0);
      m.push_back(static_cast<std::uint8_t>(len));
      m.insert(m.end(), info_.BuildText.begin(), info_.BuildText.begin() + static_cast<std::ptrdiff_t>(len));
      return {m};
    }
    case 0xF0E0: {  // memory read
      if (size < 14) return {};
      // Area at byte 6, address at 8, length at 12; the answer repeats them, then the bytes: 12 +
      // 3 = 15 bytes for a length of 3.
      const std::uint16_t area = Get16(r + 6), len = Get16(r + 12);
      const std::uint32_t addr = Get32(r + 8);
      m = Answer(r, 0xF0E1);
      Add16(m, area);
      Add32(m, addr);
      Add16(m, len);
      for (std::uint32_t i = 0; i < len; ++i) m.push_back(peek(memory_, std::uint64_t(area) << 32 | (addr + i)));
      return {m};
    }
    case 0xF0E2: {  // memory write
      if (size < 14) return {};
      const std::uint16_t area = Get16(r + 6), len = Get16(r + 12);
      const std::uint32_t addr = Get32(r + 8);
      // Stops at the end of the request, so a short request writes only the bytes it carries.
      for (std::uint32_t i = 0; i < len && 14 + i < size; ++i) mem(area, addr + i) = r[14 + i];
      m = Answer(r, 0xF0E3);
      Add16(m, area);
      return {m};
    }
    case 0xF0E4: {  // memory set
      if (size < 17) return {};
      const std::uint16_t area = Get16(r + 6);
      // Fill byte at 16, count at 12, capped by kMaxFill.
      const std::uint32_t addr = Get32(r + 8), count = std::min(Get32(r + 12), kMaxFill);
      for (std::uint32_t i = 0; i < count; ++i) mem(area, addr + i) = r[16];
      m = Answer(r, 0xF0E5);
      Add16(m, area);
      return {m};
    }
    case 0xF0E6: {  // memory set default: the whole area
      if (size < 12) return {};
      const std::uint16_t area = Get16(r + 6);
      // Erasing every entry of the area makes all of it read 0 again.
      std::erase_if(memory_, [area](const auto& e) { return (e.first >> 32) == area; });
      m = Answer(r, 0xF0E7);
      Add16(m, area);
      return {m};
    }
    case 0xF030: {  // RAM write, no confirm
      if (size < 9) return {};
      const std::uint32_t addr = Get32(r + 4);
      // Count byte at 8, data from 9; no answer goes back.
      for (std::uint32_t i = 0; i < r[8] && 9 + i < size; ++i) ram_[addr + i] = r[9 + i];
      return {};
    }
    case 0xF031: {
      if (size < 11) return {};
      const std::uint32_t addr = Get32(r + 6);
      // One-byte length, so at most 255 bytes come back.
      const std::uint8_t len = r[10];
      m = Answer(r, 0xF032);
      Add32(m, addr);
      m.push_back(len);
      for (std::uint32_t i = 0; i < len; ++i) m.push_back(peek(ram_, addr + i));
      return {m};
    }
    case 0xF034: {
      if (size < 15) return {};
      const std::uint32_t addr = Get32(r + 6), count = std::min(Get32(r + 10), kMaxFill);
      for (std::uint32_t i = 0; i < count; ++i) ram_[addr + i] = r[14];
      return {Answer(r, 0xF035)};
    }
    case 0xF119:
      nvs_.clear();
      return {Answer(r, 0xF11A)};
    case 0xF11B: {
      if (size < 9) return {};
      const std::uint16_t addr = Get16(r + 6);
      const std::uint8_t len = r[8];
      m = Answer(r, 0xF11C);
      Add16(m, addr);
      m.push_back(len);
      // Addresses wrap at 16 bits: after 0xFFFF the next byte read is 0.
      for (std::uint32_t i = 0; i < len; ++i) m.push_back(peek(nvs_, static_cast<std::uint16_t>(addr + i)));
      return {m};
    }
    case 0xF11D: {
      if (size < 9) return {};
      const std::uint16_t addr = Get16(r + 6);
      for (std::uint32_t i = 0; i < r[8] && 9 + i < size; ++i) nvs_[static_cast<std::uint16_t>(addr + i)] = r[9 + i];
      return {Answer(r, 0xF11E)};
    }
    default:
      --requests_;
      return {};
  }
}

// Returns true once msg is accepted and pending packets pushed; false on any error but a full
// buffer, on a broken connection, or when quit_ fires.
bool TargetSim::Send(const std::vector<std::uint8_t>& msg) {
  auto* freeSpace = static_cast<plat::Event*>(conn_->DlFreeSpaceEvent);
  std::array<plat::Event*, 2> events{&quit_, freeSpace};
  for (;;) {
    const VornErrorType e = VornSendPacketToServer(conn_, reinterpret_cast<const VornLumoMessageType*>(msg.data()),
                                                   static_cast<std::uint32_t>(msg.size()));
    if (e == VORN_ERROR_SUCCESS) {
      VornSendPendingPacketsToServer(conn_);
      return true;
    }
    if (e != VORN_ERROR_NO_DATA) return false;
    // Both down-link buffers are with the server: sleep until it frees one.
    freeSpace->reset();
    if (VornSendPendingPacketsToServer(conn_) == VORN_ERROR_BROKEN_CONNECTION) return false;
    // waitAny gives 0 for quit_, first in events; any other result tries the send again.
    if (plat::waitAny(events, 1000) == 0) return false;
  }
}

// Serves until stopped, answering each packet through Handle and Send. Returns true when quit_
// fires while idle, false when the server breaks the connection, and Stopped() when an answer
// cannot be sent; msg is reused for every packet.
bool TargetSim::Run() {
  auto* dataIn = static_cast<plat::Event*>(conn_->UlDataInEvent);
  auto* freeSpace = static_cast<plat::Event*>(conn_->DlFreeSpaceEvent);
  std::array<plat::Event*, 3> events{&quit_, dataIn, freeSpace};
  auto msg = std::make_unique<VornLumoMessageType>();
  bool armed = false;
  for (;;) {
    std::uint32_t size = 0;
    const VornErrorType e = VornGetPacketFromServer(conn_, msg.get(), &size);
    if (e == VORN_ERROR_SUCCESS) {
      for (const auto& answer : Handle(reinterpret_cast<const std::uint8_t*>(msg.get()), size))
        if (!Send(answer)) return Stopped();
      continue;
    }
    if (e != VORN_ERROR_NO_DATA) return false;  // the server stopped or dropped us
    // Answers that went into a partly filled buffer while the server held
    // the other one leave as soon as it frees a buffer.
    VornSendPendingPacketsToServer(conn_);
    if (!armed) {
      // Reset, look again, then sleep: no hand-over is missed in between.
      dataIn->reset();
      freeSpace->reset();
      armed = true;
      continue;
    }
    // Woken now and then: a killed server is found only by asking.
    if (plat::waitAny(events, kServerCheckMs) == 0) return true;
    // Any other wake means looking again and re-arming before the next sleep.
    armed = false;
  }
}
