// Shared pieces of the request tests: a private namespace directory, a
// port server with PC-simulation routing in this process, client
// connections, a scripted target that answers with the bytes a test
// chooses, the simulated target on a thread, and a child process with its
// output on a pipe.
// Threads: the test thread, plus the target threads these start.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "Corvane.h"
#include "NamedObjects.h"
#include "ChannelHost.h"
#include "TargetSim.h"

extern char** environ;

namespace reqtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr VornProgramIdType kClientPid = 0x21;
inline constexpr VornProgramIdType kTargetPid = 0x05;
inline constexpr std::uint32_t kLongMs = 20000;  // a lost answer fails the test instead of hanging it

// Private namespace directory for named objects, removed in every case.
class Namespace {
 public:
  Namespace() {
    char tmpl[] = "/dev/shm/qh-req-test-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) path_ = d;
    setenv("QUAYHOLD_NS_DIR", path_.c_str(), 1);
  }
  ~Namespace() {
    unsetenv("QUAYHOLD_NS_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Takes one message, sleeping on the data-in event until the deadline.
inline bool Receive(VornClientType* c, Bytes& out, std::uint32_t limitMs = kLongMs) {
  auto msg = std::make_unique<VornLumoMessageType>();
  auto* ev = static_cast<plat::Event*>(c->UlDataInEvent);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    std::uint32_t size = 0;
    if (VornGetPacketFromServer(c, msg.get(), &size) == VORN_ERROR_SUCCESS) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
      out.assign(b, b + size);
      return true;
    }
    ev->reset();
    if (VornGetPacketFromServer(c, msg.get(), &size) == VORN_ERROR_SUCCESS) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(msg.get());
      out.assign(b, b + size);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ev->wait(static_cast<std::uint32_t>(left.count()));
  }
}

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

  Namespace ns;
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

// A started program with its standard output on a pipe; killed and reaped
// when the object goes, so a failing test leaves no process behind.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    // Standard input is a pipe that stays open while this object lives:
    // a simulator serves until it closes.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // All output until the child closes it or the deadline passes.
  std::string ReadAll(std::uint32_t limitMs = kLongMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return text;
      pollfd p{stdout_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return text;
      char buf[256];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Exit status after its output ended; -1 when it had to be killed.
  int Wait(std::uint32_t limitMs = kLongMs) {
    output_ = ReadAll(limitMs);
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & POLLHUP) == 0) {
      kill(pid_, SIGKILL);
      Reap();
      return -1;
    }
    const int st = Reap();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& output() const { return output_; }

 private:
  int Reap() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

}  // namespace reqtest
