// The transport of the two layers without a target: loopback hands every
// client packet to the program named by its first byte; PC simulation hands
// client packets to the simulating client (ClientPid) and that client's
// packets to the program named by their first byte.
//
// Routing runs on the channel server's own thread (one thread hand-over less
// each way than a router thread of its own); Open fails on a host that
// cannot offer it.
// A packet is copied once on its way: from where it lies in its sender's
// down-link straight into its receiver's up-link, or into the hold below
// when that up-link is full (and from there once more).
// A destination whose up-link is full gets its packets held in order (a
// bounded number) and offered again whenever the channel server sees its
// up-link free space and at least every 100 ms. Once that hold is full, a
// sender whose next packet is for it is parked: the router leaves that
// packet in the sender's channel and takes nothing more from it until the
// packet fits, so its channel fills and its sends are refused (push-back,
// not loss), while other senders go on. Held packets are dropped only when
// their destination took nothing (gave no up-link buffer back) for about a
// second; its puts are paced (VornServer::PutPacket, UpLinkPace), so a
// receiver that reads steadily gives buffers back in time and loses
// nothing: its sender waits instead. A packet for a program
// id that no program holds is held as well and offered every 100 ms for
// about a second from its arrival (a receiver or simulated target that
// connects a moment later gets it), then dropped; its sender is never
// parked for it (see PacketHold for the bound). Either way with at most one
// message line per destination a second. Held packets are discarded when
// the router closes (transport change, server stop).
//
// Threads: Open/Close/TxKick on the main thread; Route and RetryDelayMs on
// the channel server's thread, to which the held and parked packets belong;
// the clock is called there.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "PacketHold.h"
#include "VornServer.h"
#include "VornShm.h"
#include "transports/Transport.h"

class LoopbackRouter : public Transport, public VornRouteHook {
 public:
  static constexpr int kDeliveryTries = 10;
  static constexpr auto kRetryPause = std::chrono::milliseconds(100);

  using Clock = PacketHold::Clock;
  using Now = std::function<Clock::time_point()>;

  // pcSimulation false: loopback. Tests pass a clock of their own to fire
  // the hold's times.
  LoopbackRouter(TransportHost& host, bool pcSimulation, std::uint32_t clientPid, Now now = Clock::now);
  ~LoopbackRouter() override { Close(); }

  int Open() override;
  void Close() override;
  void TxKick() override;

  // VornRouteHook
  void Route() override;
  std::uint32_t RetryDelayMs() override;

 private:
  // A sender whose next packet waits, where it lies, for room in its
  // destination's hold.
  struct Parked {
    VornProgramIdType Source;
    VornProgramIdType Destination;
  };

  VornProgramIdType DestinationOf(const VornPeekedPacket& p) const;
  // Logs the packet, delivers or holds it, and takes it from its sender.
  void Pass(const VornPeekedPacket& p, VornProgramIdType destination, Clock::time_point now);
  // Parked senders whose destination has room move on, first parked first.
  void Unpark(Clock::time_point now);

  TransportHost& host_;
  const bool pcSimulation_;
  const std::uint32_t clientPid_;
  const Now now_;
  bool onServerThread_ = false;
  // Server thread only.
  PacketHold held_{"Router", kRetryPause * (kDeliveryTries - 1), PacketHold::Absent::Awaited, kRetryPause};
  PacketHold::PutFn put_;
  // Server thread only: at most one entry per sender, in parking order.
  std::vector<Parked> parked_;
  std::bitset<256> parkedSenders_;
  std::array<std::uint16_t, 256> parkedFor_{};  // per destination
};
