// The transport of the two layers without a target: loopback hands every
// client packet to the program named by its first byte; PC simulation hands
// client packets to the simulating client (ClientPid) and that client's
// packets to the program named by their first byte.
//
// Routing runs on the channel server's own thread (one thread hand-over less
// each way than a router thread of its own); Open fails on a host that
// cannot offer it.
// A destination whose up-link is full, or which is not connected, gets its
// packets held in order (a bounded number) and offered again whenever the
// channel server sees its up-link free space and at least every 100 ms.
// Once that hold is full, a sender whose next packet is for it is parked
// with that packet: the router takes nothing more from it until the packet
// fits, so its channel fills and its sends are refused (push-back, not
// loss), while other senders go on. Held packets are dropped only when
// their destination took nothing for about a second, with at most one
// message line per destination a second.
//
// Threads: Open/Close/TxKick on the main thread; Route and RetryDelayMs on
// the channel server's thread, to which the held and parked packets belong.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "PacketHold.h"
#include "VornServer.h"
#include "VornShm.h"
#include "transports/Transport.h"

class LoopbackRouter : public Transport, public VornRouteHook {
 public:
  static constexpr int kDeliveryTries = 10;
  static constexpr auto kRetryPause = std::chrono::milliseconds(100);

  // pcSimulation false: loopback.
  LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid);
  ~LoopbackRouter() override { Close(); }

  int Open() override;
  void Close() override;
  void TxKick() override;

  // VornRouteHook
  void Route() override;
  std::uint32_t RetryDelayMs() override;

 private:
  using Clock = PacketHold::Clock;

  // A sender's packet that waits for room in its destination's hold.
  struct Parked {
    VornProgramIdType Source;
    VornProgramIdType Destination;
    std::vector<std::uint8_t> Packet;
  };

  // Holds or delivers the packet; parks it (and its sender) when the
  // destination's hold is full or other senders wait for it already.
  void Forward(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType source,
               VornProgramIdType destination, Clock::time_point now);
  // Parked packets whose destination has room move on, first parked first.
  void Unpark(Clock::time_point now);

  TransportHost& host_;
  const bool pcSimulation_;
  const std::uint32_t clientPid_;
  bool onServerThread_ = false;
  std::vector<std::uint8_t> packet_;  // server thread only
  // Server thread only. A destination that is not connected is held as
  // well: the router offers its packets for about a second (ten offers,
  // 100 ms apart) before it gives up.
  PacketHold held_{"Router", kRetryPause * (kDeliveryTries - 1)};
  PacketHold::PutFn put_;
  // Server thread only: at most one packet per sender, in parking order.
  std::deque<Parked> parked_;
  std::bitset<256> parkedSenders_;
  std::array<std::uint16_t, 256> parkedFor_{};  // per destination
};
