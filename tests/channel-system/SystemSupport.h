// Pieces of the multi-process channel tests on top of the shared helpers:
// the peer's ready line, and a client of this process with deadline-bound
// send and receive.
// Threads: test thread only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "Deadline.h"
#include "NamedObjects.h"
#include "TestNamespace.h"
#include "VornShm.h"

namespace chansys {

using qhtest::Clock;
using qhtest::msLeft;
using namespace std::chrono_literals;

// Long enough for a loaded 2-core machine and qemu; a lost wake fails the
// test at this limit instead of hanging it.
inline constexpr auto kLimit = 20s;

using Child = qhtest::ChildProcess;

// The program id from the peer's "READY <id>", or -1 with the line it said
// instead.
inline int waitReady(Child& peer, std::string* said = nullptr) {
  const std::string line = peer.readLine(Clock::now() + kLimit);
  if (said) *said = line;
  if (line.rfind("READY ", 0) != 0) return -1;
  return std::atoi(line.c_str() + 6);
}

// A client of this process through the 64-bit client library.
class LocalClient {
 public:
  LocalClient(const std::string& server, VornProgramIdType id) {
    c_ = VornConnectLocal(&err_, server.c_str(), id);
  }
  ~LocalClient() { disconnect(); }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  VornClientType* get() const { return c_; }
  VornErrorType error() const { return err_; }
  void disconnect() {
    if (c_) VornDisconnect(std::exchange(c_, nullptr));
  }
  plat::Event& dataIn() const { return qhtest::dataInEvent(c_); }
  plat::Event& freeSpace() const { return qhtest::freeSpaceEvent(c_); }

  VornErrorType send(const VornLumoMessageType& m, std::uint32_t size, Clock::time_point deadline) {
    return qhtest::sendPacket(c_, m, size, deadline);
  }
  VornErrorType receive(VornLumoMessageType& m, std::uint32_t& size, Clock::time_point deadline) {
    return qhtest::receivePacket(c_, m, size, deadline);
  }

 private:
  VornClientType* c_ = nullptr;
  VornErrorType err_ = VORN_ERROR_UNSPECIFIED;
};

// The server's shared memory as a client maps it, for looking at channels.
class ShmView {
 public:
  explicit ShmView(const std::string& server) { plat::SharedMemory::open(server, shm_); }
  bool valid() const { return shm_.valid(); }
  VornShmHeaderType* header() const { return static_cast<VornShmHeaderType*>(shm_.data()); }
  VornChannelType* channel(int i) const {
    return reinterpret_cast<VornChannelType*>(static_cast<std::uint8_t*>(shm_.data()) + VORN_SHM_HEADER_SIZE +
                                              static_cast<std::size_t>(i) * VORN_CHANNEL_SIZE);
  }
  std::uint32_t active(int i) const {
    return std::atomic_ref<std::uint32_t>(channel(i)->Active).load(std::memory_order_acquire);
  }

 private:
  plat::SharedMemory shm_;
};

}  // namespace chansys
