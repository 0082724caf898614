// A stand-in instrument for the byte-level tests of the counter library's
// exports: a PC-simulation client of a real Quayhold that records every
// message the library sends and answers with what the test's responder
// returns (by default: the confirm of each request, filled with a pattern).
// Threads: the peer's own thread serves; the test thread reads what it
// recorded through a queue with deadlines.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientWait.h"
#include "Corvane.h"
#include "FreqCntMails.h"
#include "NamedObjects.h"

namespace apitest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr VornProgramIdType kPeerPid = 0x05;

// Confirm record sizes by confirm primitive (request + 1).
inline const std::map<std::uint16_t, std::size_t>& ConfirmSizes() {
  static const std::map<std::uint16_t, std::size_t> sizes = {
      {0x7201, 4}, {0x7203, 5}, {0x7205, 4},  {0x7207, 5},  {0x7209, 4},  {0x720B, 5},  {0x7219, 4},  {0x7223, 6},
      {0x7225, 22}, {0x7227, 73}, {0x7231, 4}, {0x7233, 5}, {0x7235, 5},  {0x7237, 9},  {0x7241, 20}, {0x7265, 17},
      {0x7271, 4}, {0x7273, 21}, {0x7281, 4}, {0x7283, 5},  {0x7285, 4},  {0x7287, 12}, {0x7289, 4},  {0x7291, 5},
      {0x7293, 15}, {0x7295, 4}, {0x7297, 5}, {0x7299, 4},  {0x729B, 6},  {0x5FFF, 22}};
  return sizes;
}

// The confirm the default responder sends for a request message: the
// requester's id and task id, primitive + 1, the program id in byte 2,
// status 0, then bytes 0x10, 0x11, ... up to the record's size.
inline Bytes PatternConfirm(const Bytes& msg) {
  const std::uint16_t cfm = static_cast<std::uint16_t>((msg[2] | msg[3] << 8) + 1);
  const auto it = ConfirmSizes().find(cfm);
  if (it == ConfirmSizes().end()) return {};
  Bytes m{msg[0], msg[1], static_cast<std::uint8_t>(cfm), static_cast<std::uint8_t>(cfm >> 8), msg[4], 0};
  for (std::size_t i = 4; i < it->second; ++i) m.push_back(static_cast<std::uint8_t>(0x10 + i));
  // The version answer of the firmware updater: the library's own version,
  // so Init finds no difference.
  if (cfm == MERVO_FWU_GETVER_CFM) m[6] = 0x10, m[7] = 0x01;
  return m;
}

class InstrumentPeer {
 public:
  // Answers to one received message (each a whole message: id, task, mail).
  using Responder = std::function<std::vector<Bytes>(const Bytes& msg)>;

  // The connection check is always answered with itself.
  static std::vector<Bytes> Default(const Bytes& msg) {
    if (msg.size() >= 4 && msg[2] == 0x00 && msg[3] == 0xFF) return {msg};
    if (Bytes c = PatternConfirm(msg); !c.empty()) return {c};
    return {};
  }

  InstrumentPeer() : quit_(plat::Event::createUnnamed(true, false)) {}
  ~InstrumentPeer() { Stop(); }

  // Connects as kPeerPid, makes itself the server's PC-simulation target
  // and starts serving.
  bool Start(const std::string& server) {
    VornErrorType err = VORN_ERROR_UNSPECIFIED;
    conn_ = VornConnectLocal(&err, server.c_str(), kPeerPid);
    if (!conn_) return false;
    VornTlParametersType params{};
    params.ClientPid = kPeerPid;
    if (VornSetTransportLayer(conn_, VORN_TL_PC_SIMULATION, &params) != VORN_ERROR_SUCCESS) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  void Stop() {
    quit_.set();
    if (thread_.joinable()) thread_.join();
    if (conn_) VornDisconnect(conn_);
    conn_ = nullptr;
  }

  void SetResponder(Responder r) {
    std::lock_guard<std::mutex> g(lock_);
    responder_ = std::move(r);
  }
  // Sends a message of its own (an indication).
  bool Send(const Bytes& msg) {
    std::lock_guard<std::mutex> g(sendLock_);
    const bool sent = qhtest::sendPacket(conn_, *reinterpret_cast<const VornLumoMessageType*>(msg.data()),
                                         static_cast<std::uint32_t>(msg.size()),
                                         qhtest::after(qhtest::kWaitLimit)) == VORN_ERROR_SUCCESS;
    // A message left in a buffer the server does not hold yet goes now, or
    // when the server frees one (the serving loop watches for that).
    VornSendPendingPacketsToServer(conn_);
    return sent;
  }

  // The next message received that is not a connection check, or false at
  // the deadline.
  bool Next(Bytes& out, std::chrono::milliseconds limit = qhtest::kWaitLimit) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, limit, [this] { return !received_.empty(); })) return false;
    out = received_.front();
    received_.pop_front();
    return true;
  }
  // Forgets what was received so far.
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
  }

 private:
  void Serve() {
    std::array<plat::Event*, 3> events{&quit_, &qhtest::dataInEvent(conn_), &qhtest::freeSpaceEvent(conn_)};
    auto msg = std::make_unique<VornLumoMessageType>();
    for (;;) {
      qhtest::dataInEvent(conn_).reset();
      qhtest::freeSpaceEvent(conn_).reset();
      {
        std::lock_guard<std::mutex> g(sendLock_);
        VornSendPendingPacketsToServer(conn_);
      }
      std::uint32_t size = 0;
      const VornErrorType e = VornGetPacketFromServer(conn_, msg.get(), &size);
      if (e == VORN_ERROR_NO_DATA) {
        if (plat::waitAny(events, plat::kInfinite) == 0) return;
        continue;
      }
      if (e != VORN_ERROR_SUCCESS) return;
      const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
      const Bytes m(b, b + size);
      Responder responder;
      {
        std::lock_guard<std::mutex> g(lock_);
        const bool ping = m.size() >= 4 && m[2] == 0x00 && m[3] == 0xFF;
        if (!ping) received_.push_back(m);
        responder = responder_;
      }
      cv_.notify_all();
      for (const Bytes& answer : (responder ? responder : Default)(m)) Send(answer);
    }
  }

  VornClientType* conn_ = nullptr;
  plat::Event quit_;
  std::mutex lock_, sendLock_;
  std::condition_variable cv_;
  std::deque<Bytes> received_;
  Responder responder_;
  std::thread thread_;
};

}  // namespace apitest
