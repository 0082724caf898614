// A channel server with the loopback router as the port server runs it:
// every client packet goes to the program named by its byte 0, and a packet
// that its receiver's up-link cannot take yet is offered again, 10 times,
// 100 ms apart, before it is dropped. The stress test runs through it to
// check the channel itself under pipelined load; a router that drops at the
// first refusal would turn a briefly descheduled reader into lost packets.
// Threads: the router thread of its own; Start/Stop from the test thread;
// the server's host calls come from the server thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "QuietServerHost.h"
#include "VornServer.h"

class RetryingRouter : public qhtest::QuietServerHost {
 public:
  RetryingRouter() : server_(*this) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~RetryingRouter() override {
    Stop();
    quit_ = true;
    kick_ = true;
    kick_.notify_one();
    thread_.join();
  }

  int Start(const std::string& name) {
    std::lock_guard<std::mutex> g(state_);
    return server_.Start(name);
  }
  void Stop() {
    std::lock_guard<std::mutex> g(state_);
    server_.Stop();
  }
  VornServer& Server() { return server_; }
  int Dropped() const { return dropped_; }
  int Retries() const { return retries_; }

  void PostTxKick() override {
    kick_ = true;
    kick_.notify_one();
  }

 private:
  static constexpr int kOffers = 10;
  static constexpr auto kOfferPause = std::chrono::milliseconds(100);

  void Loop() {
    std::vector<std::uint8_t> packet(VORN_MAX_DOWNLINK_PACKET);
    while (!quit_) {
      kick_.wait(false);
      kick_ = false;  // before draining: a kick during the drain runs it again
      std::lock_guard<std::mutex> g(state_);
      if (!server_.Running()) continue;
      std::uint32_t len = 0;
      VornProgramIdType from = 0;
      while (server_.GetPacket(packet.data(), &len, &from) == 0) {
        int offer = 1;
        while (server_.PutPacket(packet.data(), len, packet[0]) != 0) {
          if (offer++ == kOffers) {
            ++dropped_;
            break;
          }
          ++retries_;
          std::this_thread::sleep_for(kOfferPause);  // the loopback router's own back-off between offers
        }
      }
    }
  }

  VornServer server_;
  std::mutex state_;  // the ServerStateLock: packet calls never overlap a stop
  std::atomic<bool> kick_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int> retries_{0};
  std::thread thread_;
};
