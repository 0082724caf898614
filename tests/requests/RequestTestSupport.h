// Shared pieces of the request tests: a port server with PC-simulation
// routing in this process, client connections, a scripted target that
// answers with the bytes a test chooses, and the simulated target on a
// thread.
// Threads: the test thread, plus the target threads these start.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "ChildProcess.h"
#include "ClientWait.h"
#include "Corvane.h"
#include "NamedObjects.h"
#include "TargetSim.h"
#include "TestNamespace.h"

namespace reqtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr VornProgramIdType kClientPid = 0x21;
inline constexpr VornProgramIdType kTargetPid = 0x05;
inline constexpr std::uint32_t kLongMs = 20000;  // a lost answer fails the test instead of hanging it

// A connection that disconnects when it goes out of scope.
struct Conn {
  VornClientType* c = nullptr;
  VornErrorType err = VORN_ERROR_UNSPECIFIED;
  Conn(const std::string& server, VornProgramIdType pid) { c = VornConnectLocal(&err, server.c_str(), pid); }
  ~Conn() {
    if (c) VornDisconnect(c);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

using Child = qhtest::ChildProcess;
using Namespace = qhtest::TestNamespace;
using qhtest::receivePacket;

inline bool Send(VornClientType* c, const Bytes& m) {
  const VornErrorType e =
      VornSendPacketToServer(c, reinterpret_cast<const VornLumoMessageType*>(m.data()), static_cast<std::uint32_t>(m.size()));
  VornSendPendingPacketsToServer(c);
  return e == VORN_ERROR_SUCCESS;
}

// A port server in this process, in PC simulation with kTargetPid as the
// target, and a client connection with kClientPid.
class ServerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host.Start(name), 0);
    client = std::make_unique<Conn>(name, kClientPid);
    ASSERT_EQ(client->err, VORN_ERROR_SUCCESS);
  }
  void TearDown() override {
    client.reset();
    host.Stop();
  }

  Namespace ns{"req-test"};
  std::string name = "ReqTest" + std::to_string(getpid());
  ChannelHost host{VORN_TL_PC_SIMULATION, kTargetPid};
  std::unique_ptr<Conn> client;
};

// Plays the target with answers chosen by the test: every request it
// receives is recorded, and the responder's messages are sent back.
class ScriptedTarget {
 public:
  using Responder = std::function<std::vector<Bytes>(const Bytes& request)>;

  ScriptedTarget(const std::string& server, Responder responder)
      : conn_(server, kTargetPid), responder_(std::move(responder)), quit_(plat::Event::createUnnamed(true, false)) {
    if (conn_.c) thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedTarget() {
    quit_.set();
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return conn_.c != nullptr; }

  // Next request received, or false after the deadline.
  bool NextRequest(Bytes& out, std::uint32_t limitMs = kLongMs) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(limitMs), [this] { return !requests_.empty(); })) return false;
    out = requests_.front();
    requests_.pop_front();
    return true;
  }

 private:
  void Loop() {
    auto* dataIn = static_cast<plat::Event*>(conn_.c->UlDataInEvent);
    auto* freeSpace = static_cast<plat::Event*>(conn_.c->DlFreeSpaceEvent);
    std::array<plat::Event*, 3> events{&quit_, dataIn, freeSpace};
    auto msg = std::make_unique<VornLumoMessageType>();
    bool armed = false;
    for (;;) {
      std::uint32_t size = 0;
      if (VornGetPacketFromServer(conn_.c, msg.get(), &size) != VORN_ERROR_SUCCESS) {
        // Answers still in a partly filled buffer go when one is free.
        VornSendPendingPacketsToServer(conn_.c);
        if (!armed) {
          dataIn->reset();
          freeSpace->reset();
          armed = true;
        } else {
          if (plat::waitAny(events, plat::kInfinite) == 0) return;
          armed = false;
        }
        continue;
      }
      const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
      Bytes request(b, b + size);
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
      }
      cv_.notify_all();
      if (responder_)
        for (const Bytes& answer : responder_(request)) Send(conn_.c, answer);
    }
  }

  Conn conn_;
  Responder responder_;
  plat::Event quit_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Bytes> requests_;
  std::thread thread_;
};

// The simulated target on a thread with its own connection.
// Every target request helper and both text calls against the simulated
// target, each checked by what the target then holds or answers.
void ExerciseEveryHelper(VornClientType* c);

class SimThread {
 public:
  explicit SimThread(const std::string& server) : conn_(server, kTargetPid) {
    if (conn_.c) {
      sim_ = std::make_unique<TargetSim>(conn_.c);
      thread_ = std::thread([this] { sim_->Run(); });
    }
  }
  ~SimThread() {
    if (sim_) sim_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return conn_.c != nullptr; }
  TargetSim& sim() { return *sim_; }

 private:
  Conn conn_;
  std::unique_ptr<TargetSim> sim_;
  std::thread thread_;
};

}  // namespace reqtest
