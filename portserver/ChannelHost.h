// A small host for the channel server: a main-loop thread that carries out
// what the server thread posts, and the router of the two transport layers
// without a target: loopback (each client packet to the program named by its
// first byte) and PC simulation (ClientPid plays the target). Clients switch
// between them with the ordinary transport-layer request; other layers have
// no router here, so client packets wait in their channels. It stands where
// the port server's main window stands, for tests and benchmarks.
//
// Threads: public calls from any thread; posted work runs on the host's own
// loop thread; the router on its own; the server is started and stopped
// under stateLock_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackRouter.h"
#include "VornServer.h"

class ChannelHost : public VornServerHost, public TransportHost {
 public:
  explicit ChannelHost(VornTlIdType tlId = VORN_TL_LOOPBACK, std::uint32_t clientPid = 0);
  ~ChannelHost() override;

  int Start(const std::string& name);
  void Stop();
  VornServer& Server() { return server_; }

  // Waits until pred() holds over the host's counters, or the limit passes.
  struct Counters {
    int Connected = 0;
    int Disconnected = 0;
    int Quits = 0;
    int TxKicks = 0;
    int Routed = 0;   // packets placed in a client's up-link
    int Dropped = 0;  // offers a client's full or missing up-link refused (a held packet's every offer)
    struct Message {
      std::chrono::steady_clock::time_point At;
      std::string Text;
    };
    std::vector<Message> Messages;  // the router's message lines
  };
  bool WaitUntil(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds limit);
  Counters Snapshot();

  // Current transport layer as clients set it.
  VornTlIdType TlId();

  // Tests: hold transport-layer answers back until released.
  void HoldTransportLayerAnswers(bool hold);
  // Tests: the clock of routers opened from now on (called on the server
  // thread), and of the channel server's view of its programs' pace; before
  // Start.
  void SetRouterClock(LoopbackRouter::Now now);

  // VornServerHost
  void PostTxKick() override;
  void PostClientConnected(VornProgramIdType programId, int channel) override;
  void PostClientDisconnected(VornProgramIdType programId, int channel) override;
  void PostQuit() override;
  void PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) override;
  bool ClientGetServerVersion(VornVersionInfoType* version) override;

  // TransportHost, for the router.
  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override;
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override;
  bool AttachRouter(VornRouteHook* hook) override;
  int RoutePeek(VornPeekedPacket* out, const std::bitset<256>& passBy) override;
  int RoutePeekOf(VornProgramIdType source, VornPeekedPacket* out) override;
  void RouteTake(const VornPeekedPacket& p) override;
  int RouteToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination,
                    bool* noRoom) override;
  void PostTlRestart() override {}
  void PostTlDeviceState(bool, bool) override {}
  void LogMessage(const std::string& text) override;
  void LogData(int, const std::uint8_t*, std::uint32_t) override {}
  int ReportError(const std::string&, const std::string&) override { return 1; }

 private:
  void Post(std::function<void()> work);
  void Loop();
  void Answer(const std::shared_ptr<VornTlRequest>& request);
  void Count(int Counters::*field);

  VornServer server_;
  // Replaced on the loop thread when a client changes the transport layer;
  // the server thread kicks it under routerLock_.
  void OpenRouter();
  std::mutex routerLock_;
  std::unique_ptr<LoopbackRouter> router_;
  std::mutex lifeLock_;   // serialises Start and Stop, which may come from two threads
  std::mutex stateLock_;  // ServerStateLock: start, stop and packet calls
  bool running_ = false;

  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;
  bool quitLoop_ = false;
  std::thread loop_;

  std::mutex countersLock_;
  std::condition_variable countersCv_;
  Counters counters_;

  std::mutex tlLock_;
  VornTlIdType tlId_;
  VornTlParametersType tlParams_{};
  LoopbackRouter::Now routerClock_ = LoopbackRouter::Clock::now;
  bool holdTl_ = false;
  std::vector<std::shared_ptr<VornTlRequest>> heldTl_;
};
