// Shared pieces of the UART tests: a private COM directory, a recording
// transport host, and byte helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestGuard.h"
#include "Transport.h"

using Bytes = std::vector<std::uint8_t>;

// A COM directory of this test alone, named through QUAYHOLD_COM_DIR and
// removed with everything in it when the test ends, pass or fail.
class TempComDir {
 public:
  TempComDir() {
    char tmpl[] = "/tmp/qh-com-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) path_ = d;
    qhtest::guardPath(path_);
    setenv("QUAYHOLD_COM_DIR", path_.c_str(), 1);
  }
  ~TempComDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("QUAYHOLD_COM_DIR");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A frame as the line carries it, with its checksum.
inline Bytes Frame(std::uint8_t control, const Bytes& packet) {
  const std::size_t length = packet.size() + 1;
  Bytes f = {0x10, std::uint8_t(length >> 8), std::uint8_t(length), control};
  f.insert(f.end(), packet.begin(), packet.end());
  unsigned sum = 0;
  for (std::size_t i = 3; i < f.size(); ++i) sum += f[i];
  f.push_back(std::uint8_t(sum));
  return f;
}

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}

// A transport host that records everything and serves client packets from
// a queue. Thread-safe; tests wait on its state with deadlines.
class RecordingHost : public TransportHost {
 public:
  struct State {
    std::deque<Bytes> fromClients;
    std::vector<std::pair<Bytes, VornProgramIdType>> toClients;
    std::vector<Bytes> txData, rxData;
    std::vector<std::string> messages;
    int restarts = 0;
    int taken = 0;
  };

  void Queue(const Bytes& packet) {
    std::lock_guard<std::mutex> g(lock_);
    s_.fromClients.push_back(packet);
  }
  State Snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    return s_;
  }
  bool WaitUntil(const std::function<bool(const State&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return pred(s_); });
  }

  int LumoToClient(const std::uint8_t* packet, std::uint32_t length, VornProgramIdType destination) override {
    Update([&] { s_.toClients.emplace_back(Bytes(packet, packet + length), destination); });
    return 0;
  }
  int LumoFromClient(std::uint8_t* buffer, std::uint32_t* length, VornProgramIdType* source) override {
    std::lock_guard<std::mutex> g(lock_);
    if (s_.fromClients.empty()) return 1;
    const Bytes p = std::move(s_.fromClients.front());
    s_.fromClients.pop_front();
    std::copy(p.begin(), p.end(), buffer);
    *length = std::uint32_t(p.size());
    *source = p.empty() ? 0 : p[0];
    ++s_.taken;
    cv_.notify_all();
    return 0;
  }
  void PostTlRestart() override {
    Update([&] { ++s_.restarts; });
  }
  void PostTlDeviceState(bool, bool) override {}
  void LogMessage(const std::string& text) override {
    Update([&] { s_.messages.push_back(text); });
  }
  void LogData(int direction, const std::uint8_t* bytes, std::uint32_t length) override {
    Update([&] { (direction == 0 ? s_.txData : s_.rxData).emplace_back(bytes, bytes + length); });
  }
  int ReportError(const std::string& text, const std::string& caption) override {
    LogMessage(caption + ": " + text);
    return 1;
  }

 private:
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> g(lock_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  State s_;
};
