// A transport host for the fuzz targets: client packets come from the
// fuzzer's input, everything the transport hands back is counted and
// checked against the limits the bridge relies on.
// Threads: the fuzz target's one thread.
#pragma once

#include <cstring>
#include <deque>

#include "FuzzInput.h"
#include "LumoFrame.h"
#include "Transport.h"
#include "UartWindow.h"

class FuzzHost : public TransportHost {
 public:
  std::deque<std::vector<std::uint8_t>> fromClients;

  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType) override {
    FUZZ_CHECK(length <= lumo::kMaxRxLength);
    if (length) sink_ = sink_ ^ packet[0] ^ packet[length - 1];
    return 0;
  }
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override {
    if (fromClients.empty()) return 1;
    const auto& p = fromClients.front();
    FUZZ_CHECK(p.size() <= lumo::kClientPacketRoom);
    if (!p.empty()) std::memcpy(buffer, p.data(), p.size());
    *length = std::uint32_t(p.size());
    *source = p.empty() ? 0 : p[0];
    fromClients.pop_front();
    return 0;
  }
  void PostTlRestart() override {}
  void PostTlDeviceState(bool, bool) override {}
  void LogMessage(const std::string&) override {}
  void LogData(int, const std::uint8_t* bytes, std::uint32_t length) override {
    if (length) sink_ = sink_ ^ bytes[0] ^ bytes[length - 1];
  }
  int ReportError(const std::string&, const std::string&) override { return 1; }

  // A client packet of a size the input picks: mostly small, sometimes at
  // and around the largest a client may hand over.
  void queueFrom(FuzzInput& in) {
    if (in.byte() % 8 == 0) {
      // Large ones are one byte repeated, so they leave input for later steps.
      const std::uint32_t n = lumo::kClientPacketRoom - in.upTo(3);
      fromClients.emplace_back(n, in.byte());
      return;
    }
    fromClients.push_back(in.bytes(in.upTo(64)));
  }

 private:
  volatile std::uint8_t sink_ = 0;
};

// Window hooks that pass client and target packets through `host`.
inline UartWindow::Hooks windowHooks(FuzzHost& host) {
  return UartWindow::Hooks{[] {}, [] {},
                           [&host](std::uint8_t* b, std::uint32_t* l, VornProgramIdType* s) {
                             return host.LumoFromClient(b, l, s);
                           },
                           [&host](const std::uint8_t* p, std::uint32_t l, VornProgramIdType d) {
                             return host.LumoToClient(p, l, d);
                           },
                           [](const std::string&) {}};
}

// A frame as built for the line holds together: Sync, a Length that counts
// Control and packet exactly, and the checksum of both.
inline void checkFrame(const std::uint8_t* f, std::uint32_t size) {
  FUZZ_CHECK(size >= lumo::kHeaderSize + 1);
  FUZZ_CHECK(f[0] == lumo::kSync);
  const std::uint32_t length = (std::uint32_t(f[1]) << 8) | f[2];
  FUZZ_CHECK(length + 4 == size);
  FUZZ_CHECK(lumo::Checksum(f + 3, length) == f[size - 1]);
}
