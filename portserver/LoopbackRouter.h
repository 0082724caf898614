// The transport of the two layers without a target: loopback hands every
// client packet to the program named by its first byte; PC simulation hands
// client packets to the simulating client (ClientPid) and that client's
// packets to the program named by their first byte.
// Threads: Open/Close/TxKick on the main thread; one router thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "NamedObjects.h"
#include "VornShm.h"
#include "transports/Transport.h"

class LoopbackRouter : public Transport {
 public:
  static constexpr int kDeliveryTries = 10;
  static constexpr auto kRetryPause = std::chrono::milliseconds(100);

  // pcSimulation false: loopback.
  LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid);
  ~LoopbackRouter() override { Close(); }

  int Open() override;
  void Close() override;
  void TxKick() override;

 private:
  void Run();
  void Route(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination);

  TransportHost& host_;
  const bool pcSimulation_;
  const std::uint32_t clientPid_;
  plat::Event kick_;
  std::thread thread_;
  std::mutex stopLock_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::vector<std::uint8_t> packet_;  // router thread only
};
