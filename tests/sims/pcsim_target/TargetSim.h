// A target device simulated by a client of the port server (PC simulation):
// it answers the target-link requests of the client library's helpers
// (connection test, protocol version, build information, memory, RAM and
// non-volatile storage reads, writes, sets and defaults) from sparse memory
// of its own. Unwritten bytes read as 0; a set-default request clears the
// area (or the whole storage). Fills are limited to 1 MiB per request.
//
// Threads: Run on one thread; Stop and the memory accessors from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Corvane.h"
#include "NamedObjects.h"

class TargetSim {
 public:
  struct Info {
    std::uint32_t LumoVersion = 0x00020005;
    std::uint32_t Build1 = 0x11223344;
    std::uint16_t Build2 = 0x5566;
    std::uint32_t Build3 = 0x778899AA;
    std::uint32_t Build4 = 0xBBCCDDEE;
    std::string BuildText = "pcsim target 1.0";
  };

  // Does not own the connection.
  explicit TargetSim(VornClientType* conn);
  TargetSim(VornClientType* conn, Info info);

  // Answers requests until Stop (true) or until the connection breaks
  // (false).
  bool Run();
  void Stop();
  bool Stopped() const { return quit_.isSet(); }
  // Serves `conn` from the next Run on (one whose server ran again); the
  // memory stays.
  void Attach(VornClientType* conn) { conn_ = conn; }
  // Set by Stop: a waiter between connections sleeps on it.
  plat::Event& QuitEvent() { return quit_; }

  // The answers to one request (none for a RAM write or an unknown request).
  std::vector<std::vector<std::uint8_t>> Handle(const std::uint8_t* req, std::uint32_t size);

  std::uint64_t Requests() const { return requests_.load(); }
  std::uint8_t Memory(std::uint16_t area, std::uint32_t address);
  std::uint8_t Ram(std::uint32_t address);
  std::uint8_t Nvs(std::uint16_t address);

 private:
  bool Send(const std::vector<std::uint8_t>& msg);

  VornClientType* conn_;
  Info info_;
  plat::Event quit_;
  std::atomic<std::uint64_t> requests_{0};
  std::mutex memLock_;
  std::map<std::uint64_t, std::uint8_t> memory_;  // area << 32 | address
  std::map<std::uint32_t, std::uint8_t> ram_;
  std::map<std::uint16_t, std::uint8_t> nvs_;
};
