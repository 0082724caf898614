// A headless host for the channel server that routes packets as the port
// server does in PC simulation: packets from the client that plays the
// target (ClientPid) go to the program id in their byte 0 (0xFE: every id
// from 0 to 253), every other client's packets go to ClientPid. Loopback
// (transport layer 4) routes every packet by its byte 0; any other
// transport layer has no target here and drops what clients send.
// Clients set the transport layer and ClientPid with the ordinary request.
//
// Threads: public calls from any thread; a router thread drains the
// channels when the server posts a transmit kick; a housekeeping thread runs
// the liveness scan once a second and carries out the stop request. The
// server is started, stopped and used under stateLock_ (ServerStateLock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "VornServer.h"

class PcSimHost : public VornServerHost {
 public:
  PcSimHost(VornTlIdType tlId = VORN_TL_DISABLED, std::uint32_t clientPid = 0);
  ~PcSimHost() override;

  // 0, or the server's start error.
  int Start(const std::string& name);
  void Stop();
  // True once a client's stop request has stopped the server.
  bool WaitForQuit(std::chrono::milliseconds limit);

  VornTlIdType TlId();
  std::uint32_t ClientPid();
  // Packets routed and dropped so far.
  std::uint64_t Routed();
  std::uint64_t Dropped();

  // VornServerHost
  void PostTxKick() override;
  void PostClientConnected(VornProgramIdType, int) override {}
  void PostClientDisconnected(VornProgramIdType, int) override {}
  void PostQuit() override;
  void PostTransportLayerRequest(std::shared_ptr<VornTlRequest> request) override;
  bool ClientGetServerVersion(VornVersionInfoType* version) override;

 private:
  void RouterLoop();
  void HouseLoop();
  // Offers the packet up to 10 times, 100 ms apart, then drops it.
  bool Deliver(const std::uint8_t* packet, std::uint32_t len, VornProgramIdType to);

  VornServer server_;
  std::mutex stateLock_;
  bool running_ = false;

  std::mutex lock_;  // everything below
  std::condition_variable cv_;
  bool kick_ = false;
  bool quitRequested_ = false;
  bool quitDone_ = false;
  bool ending_ = false;
  VornTlIdType tlId_;
  VornTlParametersType tlParams_{};
  std::uint64_t routed_ = 0;
  std::uint64_t dropped_ = 0;

  std::thread router_;
  std::thread house_;
};
